/*
 * Turns a Postmark URL into a configured sender, and a prepared message into one JSON POST per
 * recipient. Parsing fills the key, the sender, the recipient lists and a shared set of display
 * names. Building the plan puts what all recipients have in common into one JSON object, and a
 * callback adds the recipient's own address and copy lists to a copy of it.
 */
#include "services/email/postmark.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "services/common/mime.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace postmark {

constexpr std::string_view kSchemes[] = {"postmark"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}:{from_email}",
                                           "{schema}://{apikey}:{from_email}/{targets}"};
constexpr std::string_view kSetsFrom[] = {"from_email"};
constexpr ArgSpec kTokens[] = {
    kApikeyToken,
    {.key = "from_email", .name = "Source Email", .type = ArgType::Email, .required = true},
    kMailTargetEmailToken,
    kMailTargetsToken,
};
constexpr ArgSpec kParams[] = {
    kMailBccParam,
    kMailCcParam,
    {.key = "from", .type = ArgType::String, .sets = kSetsFrom},
    {.key = "name", .name = "From Name", .type = ArgType::String},
    {.key = "reply", .name = "Reply To Email", .type = ArgType::List, .delim = ", "},
    kMailToParam,
};
constexpr std::uint16_t kAccepted[] = {200};

}  // namespace postmark

// Constant initialisation makes the details usable by initialisers of other translation units,
// whatever order those run in.
constinit const ServiceDetails postmark_details = {
    .throttle = std::chrono::milliseconds(1200),
    .id = "postmark",
    .name = "Postmark",
    .schemes = postmark::kSchemes,
    .service_url = "https://postmarkapp.com",
    .constructor = construct_service<Postmark, parse_postmark_url>,
    .formats = postmark::kFormats,
    .templates = postmark::kTemplates,
    .tokens = postmark::kTokens,
    .params = postmark::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<Postmark> parse_postmark_url(const ParsedUrl& url) {
  const ServiceDetails& details = postmark_details;
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  // An apikey query value wins over the user part of the URL. With neither, the key is an empty
  // string, which the pattern below rejects because it needs at least one non-space character.
  std::string apikey = query_value_decoded(url, "apikey")
                           .value_or(url.user ? percent_decode(*url.user) : std::string());
  const ApiAddressing addressing = api_addressing(url);
  const std::string& sender = addressing.sender;
  const std::vector<std::string>& target_texts = addressing.target_texts;
  const auto name = arg_decoded(details, url, "name");

  const auto key = regex_check(apikey, R"(\s*[^\s]+)", "i");
  if (!key) return fail("an invalid Postmark API Key was specified");
  const auto from = e_mail_parse(sender);
  if (!from) return fail("an invalid Postmark From email was specified");

  Postmark postmark;
  postmark.apikey = Secret(*key);
  // The name argument takes precedence over a display name written in the sender address; the
  // address itself comes from the parsed sender in both cases.
  postmark.from = {name ? *name : from->name, from->full_email};
  // This call and the copy lists below share postmark.names, which build_plan later reads to write
  // Cc and Reply-To with their display names.
  postmark.targets = parse_recipients(target_texts, &postmark.names);
  // The test is on the texts given, not on the recipients parsed from them. A URL without targets
  // mails the sender, while one whose targets yield no recipient keeps the list empty, so
  // build_plan reports an error instead of mailing the sender by surprise.
  if (target_texts.empty()) postmark.targets.push_back(from->full_email);
  postmark.cc = collect_copies(query_list(url, "cc"), true, postmark.names);
  // Bcc passes false where Cc and Reply-To pass true, and build_plan likewise joins the Bcc
  // entries as they are, without display names.
  postmark.bcc = collect_copies(query_list(url, "bcc"), false, postmark.names);
  if (const auto reply = query_value(url, "reply"); reply && !reply->empty())
    postmark.reply_to = collect_copies({std::string(*reply)}, true, postmark.names);
  return postmark;
}

std::string Postmark::debug() const { return api_mail_debug("Postmark", *this); }

PlanStep Postmark::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::service("there are no Postmark email recipients to notify"));
  nlohmann::json base = nlohmann::json::object();
  base["From"] = quote_display_name(from.first, from.second);
  base["Subject"] = subject_or_placeholder(message.title);
  // The format decides which one of the two body fields is present. Its value here is a
  // placeholder, not the text; the message goes to recipient_posts along with the callback.
  base[message.body_format == BodyFormat::Html ? "HtmlBody" : "TextBody"] =
      std::string(BODY_TEXT_PLACEHOLDER);
  if (!message.attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      // JSON strings cannot carry arbitrary bytes, hence the base64. The index is passed along for
      // the file name.
      const Attachment& a = message.attachments[i];
      attachments.push_back({{"Content", base64_encode(a.bytes())},
                             {"ContentType", a.mime},
                             {"Name", attachment_file_name(a, i, "dat")}});
    }
    base["Attachments"] = std::move(attachments);
  }
  const RecipientPost post = {
      .url = fmt::format("https://{}/email", kPostmarkApiHost),
      .headers = {{"Accept", "application/json"}, {"X-Postmark-Server-Token", apikey.expose()}},
      .accepted = postmark::kAccepted};
  // Starting from a fresh copy of base keeps one recipient's Cc, Bcc and Reply-To out of the next
  // one's request. The lists come from the copies argument, not from the members of the same
  // names. The lambda captures locals by reference, so it must not outlive this call.
  const auto body_for = [&](const std::string& target, const RecipientCopies& copies) {
    nlohmann::json body = base;
    body["To"] = target;
    // An empty list leaves its field out altogether. Entries are joined with a bare comma, so x
    // and y become "x,y".
    if (!copies.cc.empty())
      body["Cc"] = fmt::to_string(fmt::join(display_forms(names, copies.cc), ","));
    if (!copies.bcc.empty()) body["Bcc"] = fmt::to_string(fmt::join(copies.bcc, ","));
    if (!copies.reply_to.empty())
      body["ReplyTo"] = fmt::to_string(fmt::join(display_forms(names, copies.reply_to), ","));
    return body;
  };
  return recipient_posts(post, targets, cc, bcc, reply_to, body_for, message, context);
}

}  // namespace tidewing::services
