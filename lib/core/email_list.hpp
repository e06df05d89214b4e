// E-mail recipient lists: addresses written with or without display names, separated by
// blanks, "," or ";", as the mail services take them from a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewing {

// (address, display name) pairs.
using RecipientList = std::vector<std::pair<std::string, std::string>>;

// The address texts of a list, in order of appearance, duplicates kept. A text holding "@"
// is scanned for list items ("Name <a@b.example>" or a bare address); one without is cut at
// blanks, ",", ";", "[" and "]".
std::vector<std::string> split_email_list(std::optional<std::string_view> text);
std::vector<std::string> split_email_list_owned(std::string text);

// The full addresses of the plain pieces of `text` that parse, in ascending byte order.
std::vector<std::string> e_mail_list(std::string_view text);
// The full addresses of `text`; each also enters `recipients` with its display name, a later
// occurrence replacing an earlier one and moving to the end.
std::vector<std::string> e_mail_list_add_unique(RecipientList& recipients, std::string_view text);
// The same, with `recipients` updated only when `set_names` is asked for.
std::vector<std::string> e_mail_list_add(std::string_view text, bool set_names,
                                         RecipientList& recipients);
// Drops every pair for `address`, then appends (address, name).
void e_mail_name_address(RecipientList& recipients, std::string_view address,
                         std::string_view name);

}  // namespace tidewing
