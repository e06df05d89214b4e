/*
 * Publishes messages through the AWS SNS query interface, directly to phone numbers or by way of
 * topics. The parser splits the URL into credentials, region and targets, and picks a mode that
 * governs the length limits and the use of the title. A phone needs one signed Publish request. A
 * topic needs two: CreateTopic yields its ARN, which sns_topic_arn reads from the XML reply, and
 * handle_sns_topic_arn then returns the Publish step. Requests are signed inside deferred steps,
 * so what they need is carried along in an SnsCall.
 */
#include "services/sms/sns.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <set>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace sns {

constexpr std::string_view kLog = "tidewing::services::sns";
constexpr std::string_view kVersion = "2010-03-31";

constexpr std::string_view kSchemes[] = {"sns"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}@{access_key_id}/{secret_access_key}/{region}/{targets}",
    "{schema}://{access_key_id}/{secret_access_key}/{region}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_phone_no", "target_topic"};
constexpr ArgSpec kTokens[] = {
    kAwsAccessKeyIdToken,
    kAwsRegionToken,
    kAwsSecretAccessKeyToken,
    {.key = "target_phone_no",
     .name = "Target Phone No",
     .type = ArgType::String,
     .pattern = R"(^[0-9\s)(+-]+$)"},
    {.key = "target_topic",
     .name = "Target Topic",
     .type = ArgType::String,
     .pattern = "^[A-Za-z0-9_-]+$",
     .prefix = "#"},
    targets_arg(kTargetGroup, true),
    kAwsSessionTokenToken,
};
constexpr std::string_view kSetsTargets[] = {"targets"};
constexpr std::string_view kModes[] = {"sms", "topic"};
constexpr ArgSpec kParams[] = {
    kAwsAccessParam,
    kAwsKeyParam,
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "sms",
     .values = kModes,
     .inferred = true},
    kAwsRegionParam,
    kAwsSecretParam,
    {.key = "to", .type = ArgType::String, .sets = kSetsTargets},
    kAwsTokenParam,
};

}  // namespace sns

constinit const ServiceDetails sns_details = {
    .throttle = std::chrono::milliseconds(2500),
    .id = "sns",
    .name = "AWS Simple Notification Service (SNS)",
    .schemes = sns::kSchemes,
    .service_url = "https://aws.amazon.com/sns/",
    .constructor = construct_service<Sns, parse_sns_url>,
    .formats = sns::kFormats,
    .templates = sns::kTemplates,
    .tokens = sns::kTokens,
    .params = sns::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

namespace sns {

// The "#" is optional and the whole text has to match, apart from trailing blanks. A run of digits
// matches too, so the parser tests for a phone number first.
const Regex& topic_pattern() {
  static const Regex pattern = Regex::fixed(R"(^#?(?P<name>[A-Za-z0-9_-]+)\s*$)");
  return pattern;
}

}  // namespace sns

Result<Sns> parse_sns_url(const ParsedUrl& url) {
  const ServiceDetails& details = sns_details;
  std::optional<std::string> access_key = percent_decode(url.host);
  std::optional<std::string> secret;
  std::optional<std::string> region;
  std::vector<std::string> target_texts;
  const std::vector<std::string> items =
      url.fullpath ? split_items(*url.fullpath) : std::vector<std::string>{};
  // An AWS secret key may contain "/", which splits it into several path items, so the first item
  // that reads as a region marks where the secret ends. For "/ab/cd/us-east-1/ops" the secret is
  // "ab/cd" and the target text is "ops".
  std::size_t region_at = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto found = parse_aws_region(items[i])) {
      region = std::move(found);
      region_at = i;
      break;
    }
  }
  // With the region as the first item there is nothing before it and the secret stays unset. With
  // no region in the path the items are taken as targets, and secret and region are left for
  // aws_account_from_url to settle.
  if (region) {
    for (std::size_t i = 0; i < region_at; ++i)
      secret = secret ? *secret + "/" + items[i] : items[i];
    target_texts.assign(items.begin() + static_cast<std::ptrdiff_t>(region_at) + 1, items.end());
  } else {
    target_texts = items;
  }
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (std::string& fragment : split_plain(*to)) target_texts.push_back(std::move(fragment));
  std::optional<std::string> token;
  if (url.user && !url.user->empty()) token = percent_decode(*url.user);
  const auto mode_text = arg_decoded(details, url, "mode");
  auto account = aws_account_from_url(details, url, {access_key, secret, region, token});
  if (!account) return std::unexpected(std::move(account.error()));

  Sns sns;
  sns.account = std::move(*account);

  // The set drops repeated targets and also sorts them, so messages go out in sorted order and not
  // in the order of the URL. Texts are compared as written.
  std::set<std::string> fragments;
  for (const std::string& text : target_texts)
    for (std::string& fragment : split_plain(text)) fragments.insert(std::move(fragment));
  for (const std::string& fragment : fragments) {
    // Phone numbers are tried first because their digits would also pass as a topic name.
    if (const auto phone = phone_number_check(fragment, 10)) {
      sns.phones.push_back("+" + phone->number);
    } else if (const auto topic = sns::topic_pattern().match_at(fragment)) {
      sns.topics.emplace_back(*topic->named("name"));
    } else {
      // An unusable target is reported but does not fail the parse; if none is left, build_plan
      // returns the error. The text itself is not repeated in either message.
      log::warn(sns::kLog, "SNS: dropped invalid phone/topic");
      warning_push("SNS: dropped invalid phone/topic");
    }
  }

  // Without an explicit mode, Topic is chosen only when there are topics and no phones, so a mixed
  // list falls under the SMS limits. An explicit mode may be shortened: "t" or "top" means Topic,
  // while "topics" is refused because it is longer than the word.
  if (!mode_text) {
    sns.mode = !sns.topics.empty() && sns.phones.empty() ? SnsMode::Topic : SnsMode::Sms;
  } else {
    const std::string lower = unicode_lower(*mode_text);
    if (std::string_view("sms").starts_with(lower))
      sns.mode = SnsMode::Sms;
    else if (std::string_view("topic").starts_with(lower))
      sns.mode = SnsMode::Topic;
    else
      return std::unexpected(config_error(sns_details, "the AWS SNS mode specified is invalid"));
  }
  return sns;
}

// The session token is shown only as present or absent.
std::string Sns::debug() const {
  DebugStruct out("Sns");
  out.field("access_key_id", account.access_key_id)
      .field("secret_access_key", account.secret_access_key)
      .raw("region", debug_quote(account.region))
      .raw("session_token", account.session_token ? "Some(\"***\")" : "None")
      .raw("phones", debug_list(phones))
      .raw("topics", debug_list(topics))
      .raw("mode", mode == SnsMode::Sms ? "Sms" : "Topic");
  return out.finish();
}

// Topic mode replaces the title and body limits of sns_details, 0 and 160, with 99 and 256000. The
// 99 matches the cut in sns_subject_text, so change the two together.
MessageLimits sns_limits_override(const Sns& sns) {
  if (sns.mode == SnsMode::Topic) return MessageLimits{99, 256000, 0};
  return MessageLimits{0, 160, 0};
}

std::optional<MessageLimits> Sns::limits_override(std::string_view, std::string_view, BodyFormat,
                                                  const SendContext&) const {
  return sns_limits_override(*this);
}

// Makes a one-line subject in three passes: blank out unwanted characters, join the words with
// single spaces, then cut to 99 characters. "Disk\n\t full " becomes "Disk full". Cutting last
// means that runs of blanks do not use up the length.
std::string sns_subject_text(std::string_view title) {
  std::string blanked;
  std::size_t pos = 0;
  while (pos < title.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(title, pos);
    // These are the soft hyphen, zero-width characters, direction controls and the byte order
    // mark. They become a space and do not simply vanish, so words on either side of one stay
    // apart.
    const bool invisible = c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
                           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
                           c == 0xFEFF;
    if (is_unicode_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || invisible)
      blanked.push_back(' ');
    else
      blanked.append(title.substr(start, pos - start));
  }
  std::string joined;
  for (std::size_t at = 0; at < blanked.size();) {
    const std::size_t start = blanked.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    // The last word has no space after it, so find returns npos and min brings the end back to the
    // size of the text.
    const std::size_t end = std::min(blanked.find(' ', start), blanked.size());
    if (!joined.empty()) joined.push_back(' ');
    joined.append(blanked, start, end - start);
    at = end;
  }
  return std::string(utf8::prefix(joined, 99));
}

namespace sns {

// ---------------------------------------------------------------------------------------
// CreateTopic replies

struct OpenElement {
  std::string name;
  std::string text;
  // Stays true until a child element opens inside this one; check_xml_name clears it.
  bool leaf = true;
};

// State shared by the expat callbacks through the user data pointer. The stack holds the elements
// that are open, innermost last, so text and end tags belong to its back.
struct ArnReader {
  XML_Parser parser = nullptr;
  std::vector<OpenElement> stack;
  bool root_seen = false;
  bool rejected = false;
  std::optional<std::string> topic_arn;

  // XML_FALSE makes the stop final, so XML_Parse reports an error. Expat may still deliver a
  // callback after a stop, for example the end of an empty element, so the flag records the
  // refusal independently.
  void reject() {
    rejected = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

bool name_char(char32_t c, bool first) {
  const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (ascii_letter || c == '_' || c == ':' || c >= 0x80) return true;  // expat checks the rest
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The name of an opening element when it may open here: a well-formed name, and no second
// root. Marks the parent as not a leaf.
std::optional<std::string> check_xml_name(std::string_view name, std::vector<OpenElement>& stack,
                                          bool& root_seen) {
  if (name.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool first = true;
  while (pos < name.size()) {
    if (!name_char(utf8::decode_next(name, pos), first)) return std::nullopt;
    first = false;
  }
  // An element that opens while the stack is empty is a root, and a document may have just one.
  if (!stack.empty()) {
    stack.back().leaf = false;
  } else {
    if (root_seen) return std::nullopt;
    root_seen = true;
  }
  return std::string(name);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& reader = *static_cast<ArnReader*>(data);
  auto checked = check_xml_name(name, reader.stack, reader.root_seen);
  if (!checked) return reader.reject();
  reader.stack.push_back(OpenElement{std::move(*checked), {}, true});
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& reader = *static_cast<ArnReader*>(data);
  if (reader.stack.empty()) return reader.reject();
  OpenElement element = std::move(reader.stack.back());
  reader.stack.pop_back();
  // Only an element without children counts, and if there are several the last one wins.
  if (element.leaf && element.name == "TopicArn")
    reader.topic_arn = std::string(trim_text(element.text));
}

// Expat may deliver the text of one element in several pieces and does not end them with a null,
// so each piece is appended by its length.
void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& reader = *static_cast<ArnReader*>(data);
  if (reader.stack.empty()) return;  // expat refuses anything but blanks outside the root
  reader.stack.back().text.append(text, static_cast<std::size_t>(length));
}

// Refusing a document type declaration keeps a reply from defining entities of its own.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ArnReader*>(data)->reject();
}

}  // namespace sns

// Returns the ARN only from a complete, well-formed document; for <R><TopicArn> arn:x
// </TopicArn></R> that is "arn:x". A blank ARN counts as none.
std::optional<std::string> sns_topic_arn(std::string_view body) {
  std::string text = utf8::decode_lossy(body);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  sns::ArnReader reader;
  // Naming the encoding overrides one declared in the document, which fits because the text has
  // already been decoded to UTF-8. This parser does not process namespaces, so names arrive as
  // written and a prefixed TopicArn would not match.
  reader.parser = XML_ParserCreate("UTF-8");
  if (!reader.parser) return std::nullopt;
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, sns::on_start, sns::on_end);
  XML_SetCharacterDataHandler(reader.parser, sns::on_text);
  XML_SetStartDoctypeDeclHandler(reader.parser, sns::on_doctype);
  // The body is passed as one final piece, so a document that breaks off early is an error. The
  // callbacks run inside this call, while reader is still alive.
  const auto status =
      XML_Parse(reader.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  // The results are strings owned by reader, so they stay valid after the parser is freed; reject
  // must not be called from here on.
  XML_ParserFree(reader.parser);
  if (status != XML_STATUS_OK || reader.rejected || !reader.root_seen || !reader.stack.empty())
    return std::nullopt;
  if (!reader.topic_arn || reader.topic_arn->empty()) return std::nullopt;
  return reader.topic_arn;
}

namespace sns {

// What the continuations of one plan share.
struct SnsCall {
  // Shared, so each copy of the call uses the same credentials, and they stay alive after the Sns
  // object is gone.
  std::shared_ptr<const AwsAccount> account;
  std::string user_agent;
  EnvHandle env;
};

OutgoingRequest sign_sns_request(const SnsCall& call, const HeaderList& pairs) {
  const std::string host = aws_endpoint_host(kSnsHostPrefix, call.account->region);
  return aws_signed_request(*call.account, "sns", host, "/",
                            make_shared_bytes(encode_form_pairs(pairs)), call.user_agent,
                            *call.env);
}

// Signing waits until the step runs. An AWS signature carries its time and goes stale, so one made
// while planning could be too old once earlier requests have been sent.
PlanStep sns_publish_step(SnsCall call, HeaderList pairs) {
  return deferred_step([call = std::move(call), pairs = std::move(pairs)]() {
    return PlanStep::request(sign_sns_request(call, pairs), on_aws_response);
  });
}

// Second half of a topic delivery: a failed lookup or a reply without an ARN ends it, otherwise
// the result is a further step that publishes to the ARN.
PlanStep handle_sns_topic_arn(const SnsCall& call, const std::string& message,
                              const std::optional<std::string>& subject,
                              Result<HttpResponse> sent) {
  auto checked = check_aws_response(std::move(sent));
  if (!checked) return PlanStep::failed(std::move(checked.error()));
  const auto arn = sns_topic_arn(checked->body);
  if (!arn) return PlanStep::failed(NotifyError::service("could not acquire the AWS topic ARN"));
  HeaderList pairs = {{"Action", "Publish"},
                      {"Version", std::string(kVersion)},
                      {"TopicArn", *arn},
                      {"Message", message}};
  if (subject) pairs.emplace_back("Subject", *subject);
  return labelled_request_step(sns_publish_step(call, std::move(pairs)), "publish");
}

// CreateTopic returns the ARN of an existing topic with that name, or makes the topic, so it
// serves as a lookup by name.
PlanStep sns_topic_lookup_step(SnsCall call, std::string topic, std::string message,
                               std::optional<std::string> subject) {
  return deferred_step([call = std::move(call), topic = std::move(topic),
                        message = std::move(message), subject = std::move(subject)]() {
    const HeaderList pairs = {
        {"Action", "CreateTopic"}, {"Version", std::string(kVersion)}, {"Name", topic}};
    OutgoingRequest request = sign_sns_request(call, pairs);
    // The handler runs when the reply arrives, after this lambda has returned, so it holds its own
    // copies.
    ResponseHandler handler = [call, message, subject](Result<HttpResponse> sent) {
      return handle_sns_topic_arn(call, message, subject, std::move(sent));
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "topic lookup");
  });
}

}  // namespace sns

// Both lists are used in either mode; the mode decides what happens to the title and not which
// targets are served.
PlanStep Sns::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (phones.empty() && topics.empty())
    return PlanStep::failed(NotifyError::invalid_message("no AWS targets to notify"));
  const sns::SnsCall call{std::make_shared<const AwsAccount>(account), context.asset.app_id,
                          context.env};
  std::vector<PlanStep> steps;
  for (const std::string& phone : phones) {
    // A phone message carries no subject, so in topic mode a title is put in front of the body on
    // a line of its own. In SMS mode the title is not sent.
    const std::string text = mode == SnsMode::Topic && !message.title.empty()
                                 ? message.title + "\r\n" + message.body
                                 : message.body;
    HeaderList pairs = {{"Action", "Publish"},
                        {"Message", text},
                        {"Version", std::string(sns::kVersion)},
                        {"PhoneNumber", phone}};
    steps.push_back(labelled_request_step(sns::sns_publish_step(call, std::move(pairs)), phone));
  }
  for (const std::string& topic : topics) {
    std::optional<std::string> subject;
    if (mode == SnsMode::Topic && !message.title.empty()) subject = sns_subject_text(message.title);
    steps.push_back(labelled_request_step(
        sns::sns_topic_lookup_step(call, topic, message.body, std::move(subject)), topic));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
