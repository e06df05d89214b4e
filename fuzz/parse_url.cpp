// libFuzzer target: the service URL parser, the path normaliser and the list splitters take
// any text without crashing, and what they return keeps its own invariants.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "core/checks.hpp"
#include "core/email_list.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"

namespace tw = tidewing;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_parsed(const tw::ParsedUrl& url) {
  require(!(url.port && url.invalid_port));
  require(url.base_url.starts_with(url.schema + "://"));
  require(!url.fullpath || !url.fullpath->empty());
  if (url.fullpath && url.path) require(url.fullpath->starts_with(*url.path));
  for (const auto* pairs : {&url.query_pairs, &url.plus_pairs, &url.minus_pairs, &url.colon_pairs})
    for (std::size_t i = 0; i < pairs->size(); ++i)
      for (std::size_t j = i + 1; j < pairs->size(); ++j)
        require((*pairs)[i].first != (*pairs)[j].first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const bool strict : {false, true}) {
    for (const bool lower : {false, true}) {
      const auto url = tw::parse_url(text, {.strict = strict, .lowercase_keys = lower});
      if (!url) continue;
      check_parsed(*url);
      (void)tw::phone_from_to(*url);
      (void)tw::to_targets(*url);
      (void)tw::host_port_check(*url, "fuzz");
      (void)tw::query_list(*url, "to");
    }
  }

  // A text without "%" is copied as it is; one with "%" always decodes to valid UTF-8.
  const std::string decoded = tw::percent_decode(text);
  require(text.find('%') == std::string::npos ? decoded == text : tw::utf8::is_valid(decoded));
  (void)tw::normalize_url_path(text, text, false);
  (void)tw::normalize_url_path(text, text, true);
  (void)tw::split_items(text);
  (void)tw::url_schema(text);

  const std::vector<std::string> texts = {text};
  for (const bool prefix : {false, true}) {
    // Segments keep to the byte limit; a text without any segment falls back to its plain
    // pieces, which may be longer.
    const auto items = tw::split_phone_list(texts, prefix);
    const bool within = std::all_of(items.begin(), items.end(), [&](const std::string& item) {
      return !item.empty() && item.size() <= (prefix ? 140u : 100u);
    });
    require(within || items == tw::split_plain(text));
  }
  for (const auto& item : tw::split_urls(texts)) require(!item.empty());
  const std::vector<std::optional<std::string>> items = {text};
  (void)tw::split_target_items(items);
  for (const auto& item : tw::split_email_list(std::string_view(text))) require(!item.empty());
  (void)tw::e_mail_list(text);
  tw::RecipientList recipients;
  (void)tw::e_mail_list_add_unique(recipients, text);
  (void)tw::classify_recipient(text);
  (void)tw::hostname_check(text);
  (void)tw::e_mail_parse(text);
  (void)tw::phone_number_check(text, 10);
  (void)tw::aprs_callsign_check(text);
  return 0;
}
