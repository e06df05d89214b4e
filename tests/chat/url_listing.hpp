// What the URL tables of the chat tests share: a service object built from a URL text and
// described by the test, or the display text of its refusal, and lists written as "a,b,c".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::test::chat {

inline std::string join_items(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

template <class Service>
std::string describe_url(std::string_view text,
                         Result<std::unique_ptr<NotifyService>> (*parse)(const ParsedUrl&),
                         const std::function<std::string(const Service&)>& describe) {
  const auto url = parse_url(text);
  if (!url) return "unparsed";
  auto built = parse(*url);
  if (!built) return built.error().display();
  return describe(dynamic_cast<const Service&>(**built));
}

}  // namespace tidewing::test::chat
