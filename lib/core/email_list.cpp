#include "core/email_list.hpp"

#include <algorithm>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"

namespace tidewing {

std::vector<std::string> split_email_list(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {};
  const std::string_view t = *text;
  if (t.find('@') == std::string_view::npos) return split_plain(t);
  const Regex& item = list_pattern(ListPattern::EmailListItem);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t len = 1;
    if (t[pos] == ',' || t[pos] == ';' || unicode_space_at(t, pos, &len)) {
      pos += len;
      continue;
    }
    // The pattern is anchored with "^": it is matched on the rest, not at an offset.
    if (const auto len = item.match_end_at(t.substr(pos)); len && *len > 0) {
      out.emplace_back(t.substr(pos, *len));
      pos += *len;
      continue;
    }
    // Move on by one whole character.
    ++pos;
    while (pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) ++pos;
  }
  return out;
}

std::vector<std::string> split_email_list_owned(std::string text) {
  return split_email_list(std::string_view(text));
}

std::vector<std::string> e_mail_list(std::string_view text) {
  std::vector<std::string> pieces = split_plain(text);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::vector<std::string> out;
  for (const auto& piece : pieces)
    if (auto address = e_mail_parse(piece)) push_unique(out, address->full_email);
  return out;
}

void e_mail_name_address(RecipientList& recipients, std::string_view address,
                         std::string_view name) {
  std::erase_if(recipients, [&](const auto& pair) { return pair.first == address; });
  recipients.emplace_back(std::string(address), std::string(name));
}

std::vector<std::string> e_mail_list_add(std::string_view text, bool set_names,
                                         RecipientList& recipients) {
  std::vector<std::string> out;
  for (const auto& piece : split_email_list(text)) {
    const auto address = e_mail_parse(piece);
    if (!address) continue;
    push_unique(out, address->full_email);
    if (set_names) e_mail_name_address(recipients, address->full_email, address->name);
  }
  return out;
}

std::vector<std::string> e_mail_list_add_unique(RecipientList& recipients, std::string_view text) {
  return e_mail_list_add(text, true, recipients);
}

}  // namespace tidewing
