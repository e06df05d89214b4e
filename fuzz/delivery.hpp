// What the delivery targets share: one notification to one target URL, run through the real
// notifier and engine on the test platform, every HTTP request answered from the input.
//
// The answers are separated by a line "==". Each is a status line (three digits; "000" is a
// connection that fails), header lines "name: value", an empty line and the body. When the
// answers run out every further request fails to connect, as a server that went away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "support/recording_platform.hpp"

namespace fuzz_delivery {

namespace tw = tidewing;

// A plan that asks for more requests than this for one notification grows without bound.
inline constexpr std::size_t kMaxRequests = 400;

inline tw::Result<tw::HttpResponse> parse_answer(std::string_view text) {
  std::uint16_t status = 0;
  std::size_t at = 0;
  while (at < 3 && at < text.size() && text[at] >= '0' && text[at] <= '9')
    status = static_cast<std::uint16_t>(status * 10 + (text[at++] - '0'));
  if (status == 0)
    return tw::Result<tw::HttpResponse>(std::unexpect,
                                        tw::NotifyError::transient("Connection refused"));
  text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
  tw::HeaderList headers;
  while (!text.empty() && text.front() != '\n') {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(text.size(), end + 1));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!text.empty()) text.remove_prefix(1);
  return tw::test::http_response(status, std::string(text), std::move(headers));
}

inline std::vector<tw::Result<tw::HttpResponse>> parse_answers(std::string_view text) {
  std::vector<tw::Result<tw::HttpResponse>> out;
  constexpr std::string_view kSeparator = "\n==\n";
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(kSeparator), text.size());
    out.push_back(parse_answer(text.substr(0, end)));
    text.remove_prefix(std::min(text.size(), end + kSeparator.size()));
  }
  return out;
}

// Delivers a title, a Markdown body and (with `attachment`) a small file to `url`.
inline void deliver(std::string_view url, std::string_view answers, bool attachment) {
  auto platform = tw::test::RecordingPlatform::make();
  for (auto& answer : parse_answers(answers)) platform->respond(std::move(answer));
  platform->set_fallback([requests = &platform->requests](const tw::OutgoingRequest&) {
    if (requests->size() > kMaxRequests) std::abort();
    return tw::Result<tw::HttpResponse>(std::unexpect,
                                        tw::NotifyError::transient("Connection refused"));
  });
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) std::abort();  // every URL of the tables is valid
  tw::Notification n;
  n.title = "Title";
  n.body = "Body with **bold** text, a [link](https://example.org/) and `code`.";
  if (attachment)
    n.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", "file body"));
  const auto results = tw::run_sync(tw::run_notify_async(notifier, n, {}, {}));
  if (results.size() != 1) std::abort();
  if (platform->requests.size() > kMaxRequests) std::abort();
}

}  // namespace fuzz_delivery
