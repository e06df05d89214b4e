/*
 * Turns mail service URLs into a key, a sender, recipients and copy lists, and turns such lists
 * into request steps or batches. The two parsers that return a finished mail URL settle the key
 * and sender before they gather recipients, and the first failed check ends them with its error.
 * Texts that do not parse as an address are dropped without an error, so a recipient list can come
 * back empty. Copies are filtered only when a recipient or batch is served, which leaves the
 * parsed lists whole. Nothing is kept between calls: display names live in a list the caller owns,
 * filled while parsing and searched later by exact address.
 */
#include "services/email/mail_api.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/pairs.hpp"
#include "core/prepared.hpp"
#include "core/request_step.hpp"
#include "core/service.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/mime.hpp"

namespace tidewing::services {

namespace common_mail_api {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace common_mail_api

// With recipient a, cc {a, b, c} and bcc {b}, the result is cc {c} and bcc {b}: a is the recipient
// itself and b is already a blind copy.
RecipientCopies copies_for(std::string_view recipient, const std::vector<std::string>& cc,
                           const std::vector<std::string>& bcc,
                           const std::vector<std::string>& reply_to) {
  RecipientCopies out;
  // Testing against bcc keeps an address that stands in both lists out of the visible Cc.
  for (const auto& a : cc)
    if (a != recipient && !common_mail_api::contains(bcc, a)) out.cc.push_back(a);
  for (const auto& a : bcc)
    if (a != recipient) out.bcc.push_back(a);
  for (const auto& a : reply_to)
    if (a != recipient) out.reply_to.push_back(a);
  return out;
}

// The first entry for the address wins, so a later duplicate has no effect. The address has to be
// spelled exactly as it was noted.
std::string display_form(const RecipientList& names, std::string_view address) {
  for (const auto& [entry, name] : names)
    if (entry == address) return quote_display_name(name, address);
  return std::string(address);
}

std::vector<std::string> display_forms(const RecipientList& names,
                                       const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(display_form(names, a));
  return out;
}

// Only a title of length zero gets the placeholder; one made of spaces is kept as it is.
std::string subject_or_placeholder(std::string_view title) {
  return title.empty() ? std::string("<no subject>") : std::string(title);
}

// Each text is split first and each piece parsed alone, so one bad piece costs only itself. If no
// piece parses, the result is empty and the caller has to deal with that.
std::vector<std::string> parse_recipients(const std::vector<std::string>& texts,
                                          RecipientList* names) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    for (const auto& item : split_email_list(text)) {
      const auto address = e_mail_parse(item);
      if (!address) continue;
      out.push_back(address->full_email);
      // The name is noted under the parsed full address, the same spelling that goes into the
      // result, so a later exact lookup finds it.
      if (names) e_mail_name_address(*names, address->full_email, address->name);
    }
  }
  return out;
}

ApiAddressing api_addressing(const ParsedUrl& url) {
  ApiAddressing out;
  const std::string host = percent_decode(url.host);
  if (const auto from = query_value(url, "from"); from && !from->empty()) {
    if (!host.empty()) out.target_texts.push_back(host);
    out.sender = percent_decode(*from);
  } else {
    // An empty password counts as missing, so the user is taken in its place.
    std::string local;
    if (url.password && !url.password->empty())
      local = percent_decode(*url.password);
    else if (url.user)
      local = percent_decode(*url.user);
    out.sender = local + "@" + host;
  }
  if (url.fullpath)
    for (auto& item : split_items(*url.fullpath)) out.target_texts.push_back(std::move(item));
  // `to` goes in as one undivided text after the path items; splitting it into addresses is left
  // to whoever reads target_texts, as parse_recipients does.
  if (const auto to = query_value(url, "to"); to && !to->empty())
    out.target_texts.emplace_back(*to);
  return out;
}

// An address keeps the place of its first appearance; later repeats are dropped, also when they
// come from another item.
std::vector<std::string> collect_copies(const std::vector<std::string>& items, bool set_names,
                                        RecipientList& names) {
  std::vector<std::string> out;
  for (const auto& item : items)
    for (auto& address : e_mail_list_add(item, set_names, names))
      if (!common_mail_api::contains(out, address)) out.push_back(std::move(address));
  return out;
}

// The key is handed to `field` as a Secret, not as plain text, while the other values are
// formatted here and passed on raw.
std::string api_mail_debug(std::string_view type, const AddressedMail& mail) {
  DebugStruct out(type);
  out.field("apikey", mail.apikey)
      .raw("from", "(" + debug_quote(mail.from.first) + ", " + debug_quote(mail.from.second) + ")")
      .raw("targets", debug_list(mail.targets))
      .raw("names", debug_pairs(mail.names))
      .raw("cc", debug_list(mail.cc))
      .raw("bcc", debug_list(mail.bcc))
      .raw("reply_to", debug_list(mail.reply_to));
  return out.finish();
}

// The checks run in a fixed order (host and port, key present, sender present, key form, sender
// form), so a URL with several mistakes reports the first of these.
Result<KeyedMailUrl> parse_keyed_mail_url(const ServiceDetails& details, const ParsedUrl& url,
                                          std::string_view key_pattern,
                                          std::string_view invalid_key,
                                          std::string_view invalid_sender) {
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  if (auto checked = host_port_check(url, details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!url.user || url.user->empty()) return fail("no API key specified");
  if (!url.password || url.password->empty()) return fail("no from email specified");
  // The key is decoded before matching, so the pattern sees the real characters, and what is kept
  // is the value regex_check returns.
  const auto key = regex_check(percent_decode(*url.user), key_pattern, "i");
  if (!key) return fail(invalid_key);
  const auto from = e_mail_parse(percent_decode(*url.password) + "@" + percent_decode(url.host));
  if (!from) return fail(invalid_sender);

  KeyedMailUrl out;
  out.apikey = *key;
  out.from_email = from->full_email;
  std::vector<std::string> raw =
      url.fullpath ? split_items(*url.fullpath) : std::vector<std::string>{};
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& part : split_plain(*to)) raw.push_back(std::move(part));
  // The sender stands in only when no recipient text was given at all. If texts were given but
  // none parses, targets stays empty and the message does not fall back to the sender.
  if (raw.empty()) {
    out.targets.push_back(from->full_email);
  } else {
    // Each item is split again because a single path item may itself hold several addresses.
    for (const auto& item : raw)
      for (const auto& part : split_plain(item))
        if (const auto address = e_mail_parse(part)) out.targets.push_back(address->full_email);
  }
  out.cc = e_mail_list(query_value(url, "cc").value_or(""));
  out.bcc = e_mail_list(query_value(url, "bcc").value_or(""));
  return out;
}

Result<PathKeyAndUser> parse_path_key_and_user(const ServiceDetails& details, const ParsedUrl& url,
                                               std::string_view invalid_key,
                                               std::string_view no_user) {
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  PathKeyAndUser out;
  out.items = url.fullpath ? split_items(*url.fullpath) : std::vector<std::string>{};
  std::string apikey;
  // Taking the key off the front leaves just the recipients in items. With an empty path apikey
  // stays empty, and the pattern below refuses it because it needs at least one non-space
  // character.
  if (!out.items.empty()) {
    apikey = out.items.front();
    out.items.erase(out.items.begin());
  }
  const auto key = regex_check(apikey, R"(\s*[^\s]+)", "i");
  if (!key) return fail(invalid_key);
  out.apikey = *key;
  out.user = url.user ? percent_decode(*url.user) : std::string();
  if (out.user.empty()) return fail(no_user);
  return out;
}

// items is taken by value so that `to` can be appended without touching the caller's list. As in
// parse_keyed_mail_url, the sender stands in only when there were no texts, not when none of them
// parsed.
std::vector<std::pair<std::string, std::string>> path_recipients(std::vector<std::string> items,
                                                                 const ParsedUrl& url,
                                                                 std::string_view sender_name,
                                                                 const std::string& sender) {
  std::vector<std::pair<std::string, std::string>> targets;
  if (const auto to = query_value(url, "to"); to && !to->empty()) items.emplace_back(*to);
  if (items.empty()) {
    targets.emplace_back(std::string(sender_name), sender);
  } else {
    for (const auto& text : items)
      for (const auto& item : split_email_list(text))
        if (const auto address = e_mail_parse(item))
          targets.emplace_back(address->name, address->full_email);
  }
  return targets;
}

Result<PathKeyedMailUrl> parse_path_keyed_mail_url(
    const ServiceDetails& details, const ParsedUrl& url, std::string_view invalid_key,
    std::string_view no_user, std::string_view invalid_from,
    const std::function<Result<void>()>& after_user) {
  auto keyed = parse_path_key_and_user(details, url, invalid_key, no_user);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  // An empty std::function tests false; calling it would throw, so the hook is checked before it
  // runs.
  if (after_user)
    if (auto checked = after_user(); !checked) return std::unexpected(std::move(checked.error()));

  PathKeyedMailUrl out;
  out.apikey = Secret(std::move(keyed->apikey));
  out.from_name = arg_decoded(details, url, "name");
  out.from_addr = keyed->user + "@" + percent_decode(url.host);
  // The parse serves only as a check: from_addr keeps the text assembled above, not the parsed
  // form.
  if (!e_mail_parse(out.from_addr))
    return std::unexpected(NotifyError::config(details.name, std::string(invalid_from)));
  // from_name and from_addr must be set before this call, which uses them for the fallback
  // recipient. keyed->items is moved away here and must not be read afterwards.
  out.targets =
      path_recipients(std::move(keyed->items), url, out.from_name.value_or(""), out.from_addr);
  // cc and bcc note their names in the same list, cc first.
  out.cc = e_mail_list_add_unique(out.names, query_value(url, "cc").value_or(""));
  out.bcc = e_mail_list_add_unique(out.names, query_value(url, "bcc").value_or(""));
  out.headers = decode_pairs(url.plus_pairs);
  out.batch = arg_flag(details, url, "batch");
  return out;
}

// Each target gets its own body and its own request, so no recipient's copies leak into another's.
// An empty target list gives a plan without requests.
PlanStep recipient_posts(const RecipientPost& post, const std::vector<std::string>& targets,
                         const std::vector<std::string>& cc, const std::vector<std::string>& bcc,
                         const std::vector<std::string>& reply_to, const RecipientBody& body_for,
                         const PreparedMessage& message, const SendContext& context) {
  std::vector<PlanStep> steps;
  for (const std::string& target : targets) {
    const nlohmann::json body = body_for(target, copies_for(target, cc, bcc, reply_to));
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, post.url);
    // append_header takes the request over and hands it back, so the result has to be assigned
    // again each time.
    for (const auto& [name, value] : post.headers)
      request = append_header(std::move(request), name, value);
    // message.body is passed along with the JSON because the body holds only a placeholder where
    // the text belongs.
    request = json_body(std::move(request), body, message.body);
    steps.push_back(
        labelled_request_step(expect_status(std::move(request), post.accepted), target));
  }
  return PlanStep::all(std::move(steps));
}

// Three addresses give "a, b, c", four give "4 recipients", and an empty list gives an empty
// label.
std::string batch_label(const std::vector<std::string>& addresses) {
  if (addresses.size() < 4) return fmt::to_string(fmt::join(addresses, ", "));
  return fmt::format("{} recipients", addresses.size());
}

// Five targets with size 2 give batches starting at 0, 2 and 4, holding 2, 2 and 1 targets.
std::vector<MailBatch> mail_batches(std::span<const std::pair<std::string, std::string>> targets,
                                    const std::vector<std::string>& cc,
                                    const std::vector<std::string>& bcc, std::size_t size) {
  // A step of 0 would never advance the loop below.
  if (size == 0) size = 1;
  std::vector<MailBatch> out;
  for (std::size_t start = 0; start < targets.size(); start += size) {
    MailBatch& batch = out.emplace_back();
    // This is a view into the caller's storage, not a copy, so the targets must outlive the
    // batches.
    batch.targets = targets.subspan(start, std::min(size, targets.size() - start));
    for (const auto& target : batch.targets) batch.addresses.push_back(target.second);
    // The copies are worked out anew for each batch. A cc address that is a recipient of the first
    // batch is left out there but still copied on the second.
    for (const auto& a : cc)
      if (!common_mail_api::contains(batch.addresses, a) && !common_mail_api::contains(bcc, a))
        batch.cc.push_back(a);
    for (const auto& a : bcc)
      if (!common_mail_api::contains(batch.addresses, a)) batch.bcc.push_back(a);
  }
  return out;
}

// Searches as display_form does, first entry first. An entry with an empty name cannot be told
// from a missing one.
std::string noted_name(const RecipientList& names, std::string_view address) {
  for (const auto& [entry, name] : names)
    if (entry == address) return name;
  return {};
}

}  // namespace tidewing::services
