/*
 * Turns a mailgun URL into a Mailgun object and that object into form posts to the messages
 * endpoint. parse_mailgun_url settles the region, the sender and the recipient lists, and stops
 * with a config error on a bad region or sender. build_plan then reads those fields without
 * changing them, splits the recipients into groups and makes one request step for each. The app id
 * becomes the display name only at send time, because the parser has no send context.
 */
#include "services/email/mailgun.hpp"

#include <fmt/format.h>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/pairs.hpp"
#include "core/request_step.hpp"
#include "http/multipart.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/mime.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace mailgun {

constexpr std::string_view kSchemes[] = {"mailgun"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr std::string_view kFromAlias[] = {"from"};
constexpr std::string_view kRegions[] = {"us", "eu"};
constexpr ArgSpec kTokens[] = {
    kApikeyToken, kMailDomainToken, kMailTargetEmailToken, kMailTargetsToken, kMailUserToken,
};
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    kMailBccParam,
    kMailCcParam,
    {.key = "name", .name = "From Name", .type = ArgType::String, .aliases = kFromAlias},
    {.key = "region",
     .name = "Region Name",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    kMailToParam,
    {.key = "headers", .name = "Email Header", .type = ArgType::String, .prefix = "+"},
    {.key = "tokens", .name = "Template Tokens", .type = ArgType::String, .prefix = ":"},
};
constexpr std::uint16_t kAccepted[] = {200};
constexpr std::size_t kBatchSize = 2000;

// An empty value counts as absent, so "?region=" still gives the default region and "?name=" does
// not blank the sender name.
std::optional<std::string> raw_decoded(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(*raw);
}

}  // namespace mailgun

constinit const ServiceDetails mailgun_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "mailgun",
    .name = "Mailgun",
    .schemes = mailgun::kSchemes,
    .service_url = "https://www.mailgun.com",
    .constructor = construct_service<Mailgun, parse_mailgun_url>,
    .formats = mailgun::kFormats,
    .templates = kPathKeyedMailTemplates,
    .tokens = mailgun::kTokens,
    .params = mailgun::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<Mailgun> parse_mailgun_url(const ParsedUrl& url) {
  const ServiceDetails& details = mailgun_details;
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  auto keyed = parse_path_key_and_user(details, url, "an invalid Mailgun API Key was specified",
                                       "no Mailgun username was specified");
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  const std::string& user = keyed->user;

  Mailgun mailgun;
  mailgun.apikey = Secret(keyed->apikey);
  mailgun.host = percent_decode(url.host);
  const auto from = mailgun::raw_decoded(url, "from");
  const auto name = mailgun::raw_decoded(url, "name");
  // With both given, the two are joined into one address text, so that a single e_mail_parse below
  // yields address and name together. Either one alone is tried the same way.
  std::optional<std::string> sender_text;
  if (from && name)
    sender_text = quote_display_name(*name, *from);
  else if (from)
    sender_text = from;
  else if (name)
    sender_text = name;
  // The value is lowered first, so "EU" picks the EU host. Only a missing or empty region means
  // "us"; an unknown word is refused.
  const std::string region =
      utf8::to_ascii_lower(mailgun::raw_decoded(url, "region").value_or("us"));
  if (region == "us")
    mailgun.api = fmt::format("https://{}/v3/", kMailgunApiHost);
  else if (region == "eu")
    mailgun.api = fmt::format("https://{}/v3/", kMailgunEuApiHost);
  else
    return fail("the Mailgun region specified is invalid");

  // The defaults are the user at the sending host, shown under the app id. A parsed sender
  // replaces both; one without a name sets None, so build_plan leaves the display name empty
  // instead of using the app id.
  mailgun.from_email = user + "@" + mailgun.host;
  mailgun.from_name = MailgunFromName{MailgunFromName::Kind::AppId, {}};
  if (sender_text) {
    if (const auto sender = e_mail_parse(*sender_text)) {
      mailgun.from_email = sender->full_email;
      mailgun.from_name = sender->name.empty()
                              ? MailgunFromName{MailgunFromName::Kind::None, {}}
                              : MailgunFromName{MailgunFromName::Kind::Name, sender->name};
    } else {
      // Text that is not an address is taken as a display name: "?name=Alerts" with user ops and
      // host example.com keeps ops at example.com as the address and shows Alerts.
      mailgun.from_name = MailgunFromName{MailgunFromName::Kind::Name, *sender_text};
    }
  }
  // Checked only after the override, so a valid "from" address makes up for a user and host that
  // do not form one themselves.
  if (!e_mail_parse(mailgun.from_email)) return fail("invalid ~From~ email format");
  mailgun.targets = path_recipients(std::move(keyed->items), url, "", mailgun.from_email);
  // Both calls add to the same names list, which build_plan later searches for the display name of
  // a cc address.
  mailgun.cc = e_mail_list_add_unique(mailgun.names, query_value(url, "cc").value_or(""));
  mailgun.bcc = e_mail_list_add_unique(mailgun.names, query_value(url, "bcc").value_or(""));
  // A pair written "+X-Tag=a" ends up as the form field "h:X-Tag", and ":code=5" as "v:code";
  // build_plan adds these prefixes.
  mailgun.headers = decode_pairs(url.plus_pairs);
  mailgun.tokens = decode_pairs(url.colon_pairs);
  mailgun.batch = arg_flag(details, url, "batch");
  mailgun.skip_verification = !url.verify;
  return mailgun;
}

std::string Mailgun::debug() const {
  const std::string name =
      from_name.kind == MailgunFromName::Kind::Name
          ? "Name(" + debug_quote(from_name.text) + ")"
          : (from_name.kind == MailgunFromName::Kind::AppId ? "AppId" : "None");
  DebugStruct out("Mailgun");
  out.field("apikey", apikey)
      .field("host", host)
      .field("api", api)
      .raw("from_name", name)
      .field("from_email", from_email)
      .raw("targets", debug_pairs(targets))
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("names", debug_pairs(names))
      .raw("headers", debug_pairs(headers))
      .raw("tokens", debug_pairs(tokens))
      .field("batch", batch)
      .field("skip_verification", skip_verification);
  return out.finish();
}

PlanStep Mailgun::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there are no Email recipients to notify"));
  std::string display;
  if (from_name.kind == MailgunFromName::Kind::Name)
    display = from_name.text;
  else if (from_name.kind == MailgunFromName::Kind::AppId)
    display = context.asset.app_id;
  const HeaderList common = {
      {"o:skip-verification", skip_verification ? "True" : "False"},
      {"from", quote_display_name(display, from_email)},
      {"subject", message.title},
      {message.body_format == BodyFormat::Html ? "html" : "text", message.body}};
  // api already ends in a slash, so for host example.com the path becomes
  // /v3/example.com/messages.
  const std::string url = api + host + "/messages";
  std::vector<PlanStep> steps;
  // Without batch mode the group size is 1, which gives each target a request of its own. The cc
  // and bcc lists go through the same call because each group carries its own copies.
  for (const MailBatch& group : mail_batches(targets, cc, bcc, batch ? mailgun::kBatchSize : 1)) {
    std::vector<std::string> to, copy_cc;
    for (const auto& [name, address] : group.targets)
      to.push_back(quote_display_name(name, address));
    for (const auto& a : group.cc) copy_cc.push_back(quote_display_name(noted_name(names, a), a));
    HeaderList pairs = common;
    pairs.emplace_back("to", fmt::to_string(fmt::join(to, ",")));
    if (!copy_cc.empty()) pairs.emplace_back("cc", fmt::to_string(fmt::join(copy_cc, ",")));
    // Blind copies go out as bare addresses, while to and cc entries are built with their display
    // names.
    if (!group.bcc.empty()) pairs.emplace_back("bcc", fmt::to_string(fmt::join(group.bcc, ",")));
    for (const auto& [name, value] : tokens) pairs.emplace_back("v:" + name, value);
    for (const auto& [name, value] : headers) pairs.emplace_back("h:" + name, value);

    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "application/json");
    // The user name is the fixed word api; the key is the password.
    request = basic_auth(std::move(request), "api", apikey.expose());
    // The same pairs are sent either way. Files need multipart, whose boundary is drawn anew for
    // each group, and their field names count from zero: attachment[0], attachment[1].
    if (message.attachments.empty()) {
      request = form_body(std::move(request), pairs);
    } else {
      MultipartForm form;
      form.boundary = context.env->random_text(16);
      for (const auto& [name, value] : pairs)
        form = add_form_part(std::move(form), name, std::nullopt, std::nullopt, value);
      for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        const Attachment& a = message.attachments[i];
        form = add_form_part(std::move(form), fmt::format("attachment[{}]", i),
                             attachment_file_name(a, i, "dat"), std::nullopt, a.data);
      }
      request = multipart_body(std::move(request), std::move(form));
    }
    steps.push_back(labelled_request_step(expect_status(std::move(request), mailgun::kAccepted),
                                          batch_label(group.addresses)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
