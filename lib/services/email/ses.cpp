/*
 * Turns an SES URL into a Ses object, and a message into signed API calls. parse_ses_url sorts the
 * path into credentials, region and recipients, and fills the sender, Reply-To and copy lists that
 * build_plan reads later. build_plan writes a separate MIME text for each entry of targets, lists
 * the envelope recipients beside it and hands the encoded form to ses_send_step. A bad To, Cc or
 * Bcc address is dropped with a warning during parsing, whereas a bad sender or Reply-To fails the
 * parse.
 */
#include "services/email/ses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/civil.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/email_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/mime.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace ses {

constexpr std::string_view kLog = "tidewing::services::ses";

constexpr std::string_view kSchemes[] = {"ses"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
// The second form has no targets; parse_ses_url then makes the sender the recipient.
constexpr std::string_view kTemplates[] = {
    "{schema}://{from_email}/{access_key_id}/{secret_access_key}/{region}/{targets}",
    "{schema}://{from_email}/{access_key_id}/{secret_access_key}/{region}",
};
constexpr ArgSpec kTokens[] = {
    kAwsAccessKeyIdToken,
    {.key = "from_email", .name = "From Email", .type = ArgType::Email, .required = true},
    kAwsRegionToken,
    kAwsSecretAccessKeyToken,
    kMailTargetEmailsToken,
    kAwsSessionTokenToken,
};
// The from parameter fills the from_email token, and parse_ses_url prefers it to the user and host
// of the URL.
constexpr std::string_view kSetsFrom[] = {"from_email"};
constexpr ArgSpec kParams[] = {
    kAwsAccessParam, kMailBccParam,
    kMailCcParam,    {.key = "from", .type = ArgType::String, .sets = kSetsFrom},
    kAwsKeyParam,    {.key = "name", .name = "From Name", .type = ArgType::String},
    kAwsRegionParam, {.key = "reply", .name = "Reply To Email", .type = ArgType::String},
    kAwsSecretParam, kMailToParam,
    kAwsTokenParam,
};

}  // namespace ses

constinit const ServiceDetails ses_details = {
    .id = "ses",
    .name = "AWS Simple Email Service (SES)",
    .schemes = ses::kSchemes,
    .service_url = "https://aws.amazon.com/ses/",
    .constructor = construct_service<Ses, parse_ses_url>,
    .formats = ses::kFormats,
    .templates = ses::kTemplates,
    .tokens = ses::kTokens,
    .params = ses::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

namespace ses {

void warn(std::string_view text) {
  log::warn(kLog, "{}", text);
  warning_push(std::string(text));
}

// Builds one copy list and records display names in a map that the Cc and Bcc calls share. A
// repeated address adds no second entry, but its latest name replaces the earlier one, even when
// the latest is empty. Sorting makes the result independent of the order in the URL.
std::vector<std::string> collect_ses_address_list(std::optional<std::string_view> text,
                                                  std::map<std::string, std::string>& names) {
  std::vector<std::string> list;
  for (const std::string& item : split_email_list(text)) {
    const auto address = e_mail_parse(item);
    if (!address) {
      warn("SES: dropped invalid Cc/Bcc email");
      continue;
    }
    if (std::find(list.begin(), list.end(), address->full_email) == list.end())
      list.push_back(address->full_email);
    names[address->full_email] = address->name;
  }
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace ses

Result<Ses> parse_ses_url(const ParsedUrl& url) {
  const ServiceDetails& details = ses_details;
  std::vector<std::string> items =
      url.fullpath ? split_items(*url.fullpath) : std::vector<std::string>{};
  std::optional<std::string> access_key;
  std::optional<std::string> secret;
  std::optional<std::string> region;
  std::vector<std::string> target_texts;
  if (!items.empty()) access_key = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (auto found = parse_aws_region(items[i])) {
      region = std::move(found);
      target_texts.assign(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end());
      break;
    }
    if (e_mail_parse(items[i])) {
      // Here the item that ended the secret is itself the first target, so it is kept; the region
      // branch starts one item later. The region stays unset as far as the path is concerned.
      target_texts.assign(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
      break;
    }
    secret = secret ? *secret + "/" + items[i] : items[i];
  }
  if (const auto to = query_value(url, "to"); to && !to->empty()) target_texts.emplace_back(*to);
  const auto name = arg_decoded(details, url, "name");
  const auto cc_text = query_value(url, "cc");
  const auto bcc_text = query_value(url, "bcc");
  const auto from = arg_decoded(details, url, "from");
  const auto reply = arg_decoded(details, url, "reply");
  std::optional<std::string> token;
  if (url.password && !url.password->empty()) token = percent_decode(*url.password);
  // The values are passed by position: access key, secret, region, session token. The token comes
  // from the password part of the URL.
  auto account = aws_account_from_url(details, url, {access_key, secret, region, token});
  if (!account) return std::unexpected(std::move(account.error()));

  Ses ses;
  ses.account = std::move(*account);

  std::optional<std::string> sender_text = from;
  if (!sender_text && url.user && !url.user->empty())
    sender_text = percent_decode(*url.user) + "@" + percent_decode(url.host);
  const auto sender = sender_text ? e_mail_parse(*sender_text) : std::optional<EmailAddress>();
  if (!sender)
    return std::unexpected(config_error(ses_details, "an invalid AWS From address was specified"));
  // The parsed address, so that a sender written with a display name is not wrapped twice.
  ses.from_addr = sender->full_email;
  ses.from_name = name;
  // An explicit name parameter wins over a display name written inside the From text.
  if (!ses.from_name && !sender->name.empty()) ses.from_name = sender->name;

  if (reply) {
    const auto parsed = e_mail_parse(*reply);
    if (!parsed)
      return std::unexpected(
          config_error(ses_details, "an invalid AWS Reply To address was specified"));
    ses.reply_to = Ses::Mailbox{parsed->name, parsed->full_email};
  }

  // This tests the texts as written, not the parsed addresses. If targets were given but all of
  // them were invalid, the list stays empty and build_plan fails, instead of the mail quietly
  // going to the sender.
  if (target_texts.empty()) {
    ses.targets.emplace_back(ses.from_name.value_or(""), ses.from_addr);
  } else {
    for (const std::string& text : target_texts) {
      for (const std::string& item : split_email_list(text)) {
        const auto address = e_mail_parse(item);
        if (!address) {
          ses::warn("SES: dropped invalid To email");
          continue;
        }
        // Unlike Cc and Bcc, these keep their order and any repeats, and each entry becomes a
        // message of its own.
        ses.targets.emplace_back(address->name, address->full_email);
      }
    }
  }
  ses.cc = ses::collect_ses_address_list(cc_text, ses.names);
  ses.bcc = ses::collect_ses_address_list(bcc_text, ses.names);
  return ses;
}

std::string Ses::debug() const {
  const auto mailbox = [](const Mailbox& m) {
    return "(" + debug_quote(m.first) + ", " + debug_quote(m.second) + ")";
  };
  std::string target_text = "[";
  for (std::size_t i = 0; i < targets.size(); ++i)
    target_text += (i ? ", " : "") + mailbox(targets[i]);
  target_text += "]";
  std::string names_text = "{";
  bool first = true;
  for (const auto& [address, name] : names) {
    names_text += (first ? "" : ", ") + debug_quote(address) + ": " + debug_quote(name);
    first = false;
  }
  names_text += "}";
  DebugStruct out("Ses");
  // For the session token the output tells whether one is set, with its text masked.
  out.field("access_key_id", account.access_key_id)
      .field("secret_access_key", account.secret_access_key)
      .raw("region", debug_quote(account.region))
      .raw("session_token", account.session_token ? "Some(\"***\")" : "None")
      .field("from_addr", from_addr)
      .field("from_name", from_name)
      .raw("reply_to", reply_to ? "Some(" + mailbox(*reply_to) + ")" : "None")
      .raw("targets", target_text)
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("names", names_text);
  return out.finish();
}

namespace ses {

// What the steps of one plan share. The account is held by shared pointer, so a step neither
// carries its own copy nor depends on the Ses object that planned it.
struct SesCall {
  std::shared_ptr<const AwsAccount> account;
  std::string user_agent;
  EnvHandle env;
};

// Signing happens inside the callback, when the step runs, because a Signature Version 4 signature
// carries a time and a step may wait before it is sent. Everything is captured by value, as
// build_plan has returned by then.
PlanStep ses_send_step(SesCall call, SharedBytes body) {
  return deferred_step([call = std::move(call), body = std::move(body)]() {
    const std::string host = aws_endpoint_host(kSesHostPrefix, call.account->region);
    return PlanStep::request(
        aws_signed_request(*call.account, "ses", host, "", body, call.user_agent, *call.env),
        on_aws_response);
  });
}

// Without attachments the text part is the whole content. Otherwise it becomes the first part of a
// multipart/mixed body, with the attachments after it in their given order.
MimePart ses_content(const PreparedMessage& message) {
  MimePart text =
      make_text_part(message.body_format == BodyFormat::Html ? "html" : "plain", message.body);
  if (message.attachments.empty()) return text;
  MimePart::Multi mixed{"mixed", {}, {}};
  mixed.parts.push_back(std::move(text));
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& attachment = message.attachments[i];
    // The number is the position among all attachments, so an unnamed one after a named one is
    // called file002.
    const std::string name =
        attachment.name.empty() ? fmt::format("file{:03}", i + 1) : attachment.name;
    mixed.parts.push_back(
        write_mime_attachment(attachment.bytes(), attachment.mime, "attachment", name));
  }
  return MimePart{std::move(mixed)};
}

}  // namespace ses

PlanStep Ses::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there are no SES email recipients to notify"));
  // The display name falls back from from_name to a non-empty Reply-To name and then to the
  // application description.
  std::string display = context.asset.app_desc;
  if (from_name)
    display = *from_name;
  else if (reply_to && !reply_to->first.empty())
    display = reply_to->first;
  const std::string& reply_address = reply_to ? reply_to->second : from_addr;
  // Read once before the loop, so the messages of one plan carry the same Date.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(context.env->now().time_since_epoch());
  const std::string date = format_date_text(static_cast<std::uint64_t>(now.count()));
  const std::string from_value = quote_display_name(display, from_addr);
  const ses::SesCall call{std::make_shared<const AwsAccount>(account), context.asset.app_id,
                          context.env};

  std::vector<PlanStep> steps;
  for (const auto& [target_name, target] : targets) {
    // Each person should get one copy, and a Bcc address must not show up in the Cc header. With
    // target a, cc a, b, c and bcc c, d, the Cc list becomes b and the Bcc list c, d.
    std::vector<std::string> copy_cc, copy_bcc;
    for (const std::string& address : cc)
      if (address != target && std::find(bcc.begin(), bcc.end(), address) == bcc.end())
        copy_cc.push_back(address);
    for (const std::string& address : bcc)
      if (address != target) copy_bcc.push_back(address);

    MimePart content = ses::ses_content(message);
    std::string raw;
    raw.reserve(mime_size_estimate(content) + 4096);
    const auto header = [&raw](std::string_view name, std::string_view value) {
      raw += name;
      raw += ": ";
      raw += value;
      raw += "\r\n";
    };
    header("Subject", fold_header(message.title));
    header("From", from_value);
    header("To", quote_display_name(target_name, target));
    // Written only where replies should go somewhere other than the sender.
    if (reply_address != from_addr) header("Reply-To", quote_display_name(display, reply_address));
    if (!copy_cc.empty()) {
      std::vector<std::string> entries;
      for (const std::string& address : copy_cc) {
        const auto name = names.find(address);
        entries.push_back(
            quote_display_name(name == names.end() ? std::string() : name->second, address));
      }
      header("Cc", fold_address_list(entries));
    }
    header("Date", date);
    header("X-Application", fold_header(context.asset.app_id));
    raw += "MIME-Version: 1.0\r\n";
    // No blank line has been written yet, so the part's own header lines continue this header
    // block.
    write_mime_part(std::move(content), raw, *context.env);

    HeaderList pairs = {{"Action", "SendRawEmail"},
                        {"Version", "2010-12-01"},
                        {"RawMessage.Data", base64_encode(raw)}};
    raw = std::string();
    std::size_t number = 0;
    // Numbers the envelope recipients from 1. In the example above, a is member 1, c and d are 2
    // and 3, and b is 4. Bcc addresses appear here and in no header, which is what keeps them
    // hidden from the other recipients.
    const auto destination = [&](const std::string& address) {
      pairs.emplace_back(fmt::format("Destinations.member.{}", ++number), address);
    };
    destination(target);
    for (const std::string& address : copy_bcc) destination(address);
    for (const std::string& address : copy_cc) destination(address);
    pairs.emplace_back("Source", from_value);
    // The label is the target address, which ties the outcome of a step to its recipient.
    steps.push_back(labelled_request_step(
        ses::ses_send_step(call, make_shared_bytes(encode_form_pairs(pairs))), target));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
