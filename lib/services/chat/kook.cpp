/*
 * Sends messages to Kook either through one incoming webhook or as a bot that posts to channels
 * and direct-message users. parse_kook_url settles the mode and the targets, and build_plan
 * branches on the mode. A webhook plan is a single request. A bot plan holds one text post per
 * target and then a step that starts a chain: upload an attachment, post the returned URL to every
 * target, go on to the next attachment. Bot steps are built ahead but consult the flags in
 * KookShared when they run, and check_kook_reply judges the message replies of both modes.
 */
#include "services/chat/kook.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "convert/sections.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace kook {

constexpr std::string_view kLogTarget = "tidewing::services::kook";
constexpr std::string_view kSchemes[] = {"kook"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"{schema}://{token}", "{schema}://{token}/{targets}"};
constexpr std::string_view kModes[] = {"bot", "webhook"};

constexpr ArgSpec kTokens[] = {
    targets_arg(),
    {.key = "token", .name = "Token", .required = true, .secret = true},
};
// parse_kook_url rejects an empty mode, so a URL that names none depends on the default given
// here.
constexpr ArgSpec kParams[] = {
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "bot",
     .values = kModes},
    kChatToArg,
    kChatTokenArg,
};

// on_post_reply recognises a malformed reply by comparing the error text with this constant, so
// check_kook_reply has to build its error from the same one.
constexpr std::string_view kUnexpected = "unexpected Kook response";
// Characters the webhook key keeps unencoded in the URL path.
constexpr std::string_view kWebhookKeySafe = "!#$%&'()*+,/:;=?@[]~";

// The pattern is compiled on the first call and kept. It limits the length and not the value:
// "007" passes, a number of 21 digits does not.
const Regex& id_pattern() {
  static const Regex re = Regex::fixed(R"(^[0-9]{1,20}$)");
  return re;
}

void drop_warning(std::string_view text) {
  log::warn(kLogTarget, "{}", text);
  warning_push(std::string(text));
}

// The flags one bot-mode plan shares between its steps.
struct KookShared {
  // May be null; kook_upload_request then falls back to a fixed form boundary.
  EnvHandle env;
  // Set by any failed message post. It is read once, before the first upload, so a failed text
  // post means that no attachment is sent.
  bool failed = false;
  // Set only when a reply has status 200 but a body of the wrong shape. Posts and uploads that
  // have not started yet are then skipped.
  bool halted = false;
};
using SharedHandle = std::shared_ptr<KookShared>;

struct KookTarget {
  std::string endpoint;
  std::string id;
};

// Passes the reply through unchanged on status 200, so the caller can go on to read its body.
Result<HttpResponse> kook_expect_200(Result<HttpResponse> sent) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return std::unexpected(ok.error());
  return sent;
}

// The body as an object; null for a truthy value that is no object.
json read_kook_body(const HttpResponse& response) {
  json value = response_json(response).value_or(json());
  // A falsy value is turned into an empty object, in which check_kook_reply finds no code and
  // therefore sees success. The null returned at the end is what callers detect with is_object.
  if (!json_truthy(value)) return json::object();
  if (value.is_object()) return value;
  return json();
}

// The object carries a placeholder as its content, and the real text goes separately to
// json_to_string. A null token leaves out the Authorization header, as webhook mode needs: its key
// is part of the URL.
OutgoingRequest kook_json_request(const SendContext& context, std::string_view url,
                                  const json& object, std::string_view text,
                                  const std::string* token) {
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  if (token) request = append_header(std::move(request), "Authorization", "Bot " + *token);
  request = append_header(std::move(request), "Content-Type", "application/json");
  return set_body_bytes(std::move(request), make_shared_bytes(json_to_string(object, text)));
}

// Records the outcome in the shared flags before returning it, so that steps still waiting can
// react.
PlanStep on_post_reply(const SharedHandle& shared, Result<HttpResponse> sent) {
  auto judged = check_kook_reply(sent);
  if (judged) return PlanStep::done();
  shared->failed = true;
  // An ordinary Kook error, such as a refused target, sets only failed, and the posts to the other
  // targets still go out. The unexpected reply also sets halted, which stops them.
  if (const auto* service = judged.error().as<error::Service>();
      service && service->text == kUnexpected)
    shared->halted = true;
  return PlanStep::failed(std::move(judged.error()));
}

// Sends `request` when the step runs, unless an unexpected reply halted the piece meanwhile.
PlanStep guarded_post(SharedHandle shared, OutgoingRequest request) {
  return deferred_step(
      [shared = std::move(shared), request = std::move(request)]() mutable -> PlanStep {
        // The flag must be read when the step runs, since it is still false while the plan is
        // being built. A skipped post counts as done because the step that halted the plan has
        // already reported the error.
        if (shared->halted) return PlanStep::done();
        return PlanStep::request(std::move(request), [shared](Result<HttpResponse> sent) {
          return on_post_reply(shared, std::move(sent));
        });
      });
}

struct AttachmentChain {
  // An owned list, so the chain does not depend on the message's own list when later steps run.
  std::vector<Attachment> attachments;
  // A template with address and authorisation but no body; it is cloned for each attachment.
  OutgoingRequest upload;
  // These templates lack a body too, because the content is the URL that each upload returns.
  std::vector<std::pair<std::string, OutgoingRequest>> posts;  // (target id, template)
};
using ChainHandle = std::shared_ptr<const AttachmentChain>;

// Declared ahead because the two functions call each other: a reply leads to the next upload, and
// that upload leads to the next reply.
PlanStep kook_upload_request(SharedHandle shared, ChainHandle chain, std::size_t index);

// Turns one finished upload into a post per target plus the step for the next attachment. That
// step is created only here, after a usable URL was found, so a failed upload also ends the chain
// for the attachments behind it.
PlanStep on_upload_reply(SharedHandle shared, ChainHandle chain, std::size_t index,
                         Result<HttpResponse> sent) {
  auto checked = kook_expect_200(std::move(sent));
  if (!checked) return PlanStep::failed(std::move(checked.error()));
  const json body = read_kook_body(*checked);
  if (!body.is_object())
    return PlanStep::failed(NotifyError::service("unexpected Kook upload response"));
  const auto data = body.find("data");
  // A missing data member falls through to the "no URL" error below, while one that is not an
  // object is reported as unexpected.
  if (data != body.end() && !data->is_object())
    return PlanStep::failed(NotifyError::service("unexpected Kook upload response"));
  // Points into body, so it may be used only while body is in scope; building each post's JSON
  // copies the value.
  const json* url = nullptr;
  if (data != body.end())
    if (const auto found = data->find("url"); found != data->end() && json_truthy(*found))
      url = &*found;
  if (!url) return PlanStep::failed(NotifyError::service("Kook CDN upload returned no URL"));

  const Attachment& attachment = chain->attachments[index];
  // The type follows the MIME prefix alone: image/png gives 2, application/pdf gives 4.
  const int type = attachment.mime.starts_with("image/") ? 2 : 4;
  std::vector<PlanStep> steps;
  steps.reserve(chain->posts.size() + 1);
  for (const auto& [id, post] : chain->posts) {
    // The template serves again for the next attachment, so it is cloned and not moved from.
    OutgoingRequest request = clone_request(post);
    const json object = {{"type", type}, {"target_id", id}, {"content", *url}};
    request = set_body_bytes(std::move(request), make_shared_bytes(json_to_string(object, "")));
    steps.push_back(
        label_step(label_step(guarded_post(shared, std::move(request)), "attachment post"), id));
  }
  // Stands last in the list and is deferred, so that halted is read when the step runs and not
  // while the list is being built.
  steps.push_back(deferred_step([shared, chain, index]() -> PlanStep {
    if (shared->halted) return PlanStep::done();
    return kook_upload_request(shared, chain, index + 1);
  }));
  return PlanStep::all(std::move(steps));
}

PlanStep kook_upload_request(SharedHandle shared, ChainHandle chain, std::size_t index) {
  // Ends the chain: with two attachments, the call with index 2 finds nothing left to upload.
  if (index >= chain->attachments.size()) return PlanStep::done();
  const Attachment& attachment = chain->attachments[index];
  MultipartForm form{.boundary = shared->env ? shared->env->random_text(16) : std::string(32, '0'),
                     .parts = {}};
  // An attachment without a name is sent as attachment.dat, so the file part has a name in every
  // case.
  form = add_form_part(std::move(form), "file",
                       attachment.name.empty() ? "attachment.dat" : attachment.name,
                       attachment.mime, attachment.data);
  OutgoingRequest request = multipart_body(clone_request(chain->upload), std::move(form));
  // The handler moves its captured handles out, so it is good for one call only.
  auto handler = [shared, chain, index](Result<HttpResponse> sent) mutable {
    return on_upload_reply(std::move(shared), std::move(chain), index, std::move(sent));
  };
  return label_step(PlanStep::request(std::move(request), std::move(handler)), "upload");
}

// A Markdown body gives 9, any other format 1. Both modes use this for their text posts.
int message_type(const PreparedMessage& message) {
  return message.body_format == BodyFormat::Markdown ? 9 : 1;
}

PlanStep plan_webhook(const Kook& kook, const PreparedMessage& message,
                      const SendContext& context) {
  // The webhook request carries text only, so a message with an empty body has nothing to send.
  if (message.body.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("Kook webhooks do not support attachments"));
  // The key forms one part of the path. Characters outside the safe list, a space for instance,
  // are percent-encoded.
  const std::string url = fmt::format("{}/incoming/{}", kKookApiBase,
                                      percent_encode(kook.token.expose(), kWebhookKeySafe));
  const json object = {{"type", message_type(message)},
                       {"content", std::string(BODY_TEXT_PLACEHOLDER)}};
  OutgoingRequest request = kook_json_request(context, url, object, message.body, nullptr);
  return PlanStep::request(std::move(request), [](Result<HttpResponse> sent) {
    return step_from_result(check_kook_reply(sent));
  });
}

PlanStep plan_bot(const Kook& kook, const PreparedMessage& message, const SendContext& context) {
  // parse_kook_url accepts a bot URL without targets, so the lack of them is reported here.
  if (kook.channels.empty() && kook.dm_users.empty())
    return PlanStep::failed(NotifyError::service("Kook: no targets specified"));
  std::vector<KookTarget> targets;
  for (const auto& id : kook.channels)
    targets.push_back({fmt::format("{}/message/create", kKookApiBase), id});
  for (const auto& id : kook.dm_users)
    targets.push_back({fmt::format("{}/direct-message/create", kKookApiBase), id});
  // One instance per plan: the steps hold it jointly, which keeps it alive after this function
  // returns and lets one step's failure reach the others.
  auto shared = std::make_shared<KookShared>();
  shared->env = context.env;
  const std::string& token = kook.token.expose();

  std::vector<PlanStep> steps;
  steps.reserve(targets.size() + 1);
  const json text_post = {{"type", message_type(message)},
                          {"content", std::string(BODY_TEXT_PLACEHOLDER)}};
  for (const auto& target : targets) {
    // Each target gets its own copy of the object, since target_id differs while type and content
    // stay the same.
    json object = text_post;
    object["target_id"] = target.id;
    steps.push_back(labelled_request_step(
        guarded_post(shared,
                     kook_json_request(context, target.endpoint, object, message.body, &token)),
        target.id));
  }
  if (!message.attachments.empty()) {
    auto chain = std::make_shared<AttachmentChain>();
    chain->attachments.assign(message.attachments.begin(), message.attachments.end());
    chain->upload = new_request_with_agent(context, HttpMethod::Post,
                                           fmt::format("{}/asset/create", kKookApiBase));
    chain->upload = append_header(std::move(chain->upload), "Authorization", "Bot " + token);
    for (const auto& target : targets) {
      OutgoingRequest post = new_request_with_agent(context, HttpMethod::Post, target.endpoint);
      post = append_header(std::move(post), "Authorization", "Bot " + token);
      post = append_header(std::move(post), "Content-Type", "application/json");
      chain->posts.emplace_back(target.id, std::move(post));
    }
    // Deferred so that failed reflects the text posts that have run by then. If one of them
    // failed, the uploads are skipped without an error of their own.
    steps.push_back(deferred_step([shared, chain = ChainHandle(std::move(chain))]() -> PlanStep {
      if (shared->failed) return PlanStep::done();
      return kook_upload_request(shared, chain, 0);
    }));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace kook

constinit const ServiceDetails kook_details = {
    .id = "kook",
    .name = "Kook",
    .schemes = kook::kSchemes,
    .service_url = kKookHomePage,
    .constructor = construct_service<Kook, parse_kook_url>,
    .formats = kook::kFormats,
    .templates = kook::kTemplates,
    .tokens = kook::kTokens,
    .params = kook::kParams,
    .native_url = parse_kook_native_url,
    .title_maxlen = 0,
    .body_maxlen = 5000,
    .attachments = true,
};

// The token comes from the host unless a token argument replaces it. Unusable targets are dropped
// with a warning, while a missing token or a bad mode fails the whole URL.
Result<Kook> parse_kook_url(const ParsedUrl& url) {
  const ServiceDetails& d = kook_details;
  std::string token = arg_decoded(d, url, "token").value_or(percent_decode(url.host));
  if (token.empty())
    return std::unexpected(NotifyError::config(d.name, "a Kook token must be specified"));

  const std::string mode = utf8::to_ascii_lower(arg_text(d, url, "mode"));
  Kook kook;
  // Any leading part of a mode name will do: "b" gives bot and "web" gives webhook, but "bots" is
  // refused. The empty string is excluded explicitly, because every string starts with it.
  if (!mode.empty() && mode.size() <= 3 && std::string_view("bot").starts_with(mode))
    kook.mode = KookMode::Bot;
  else if (!mode.empty() && mode.size() <= 7 && std::string_view("webhook").starts_with(mode))
    kook.mode = KookMode::Webhook;
  else
    return std::unexpected(NotifyError::config(d.name, "the Kook mode specified is not valid"));

  std::vector<std::string> raw = path_and_to_targets(url);
  for (const auto& item : unique_items(raw)) {
    std::string_view rest = item;
    // "@100" is a user and "100" or "#100" a channel, so the prefix has to be examined before the
    // digits are checked.
    if (rest.starts_with('@')) {
      rest.remove_prefix(1);
      if (kook::id_pattern().full_match(rest))
        kook.dm_users.emplace_back(rest);
      else
        kook::drop_warning("dropping invalid Kook DM user ID");
      continue;
    }
    if (rest.starts_with('#')) rest.remove_prefix(1);
    // "#100" and "100" name one channel: it is posted to once.
    if (kook::id_pattern().full_match(rest))
      push_unique(kook.channels, rest);
    else
      kook::drop_warning("dropping invalid Kook channel ID");
  }
  kook.token = Secret(std::move(token));
  return kook;
}

std::optional<std::string> parse_kook_native_url(std::string_view text) {
  static const Regex re = [] {
    std::string host;
    // A bare dot in the pattern would match any character, so the dots of the host name are
    // escaped.
    for (const char c : kKookWebHost) host += c == '.' ? std::string("\\.") : std::string(1, c);
    return Regex::fixed(fmt::format(
        R"((?i)^https?://{}/api/v3/incoming/(?P<key>[a-z0-9_=+-]+)/?(?P<params>\?.*)?$)", host));
  }();
  const auto m = re.match_at(text);
  if (!m) return std::nullopt;
  std::string params;
  if (const auto p = m->named("params")) {
    std::string_view rest = *p;
    while (rest.starts_with('?')) rest.remove_prefix(1);
    // The leading question marks are gone by now, and the rest is joined with "&" because
    // mode=webhook already opens the query.
    params = "&" + std::string(rest);
  }
  return fmt::format("kook://{}/?mode=webhook{}", *m->named("key"), params);
}

// Only headings are rewritten, as bold text; nullopt means that no conversion exists for the
// format.
std::optional<std::string> kook_dialect_convert(std::string_view body, BodyFormat format) {
  if (format != BodyFormat::Markdown) return std::nullopt;
  return headings_to_bold(body);
}

// Status 200 is not enough, as Kook can report an error in the body. A reply
// {"code":7,"message":"no"} yields "Kook error code=7, message=no".
Result<void> check_kook_reply(const Result<HttpResponse>& sent) {
  auto checked = kook::kook_expect_200(sent);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const json body = kook::read_kook_body(*checked);
  if (!body.is_object())
    return std::unexpected(NotifyError::service(std::string(kook::kUnexpected)));
  const auto code = body.find("code");
  // A missing code, false and zero count as success. Any other value is an error, including null
  // and the string "0".
  if (code == body.end() || (code->is_boolean() && !code->get<bool>()) ||
      (code->is_number() && code->get<double>() == 0.0))
    return {};
  const auto message = body.find("message");
  // The message is used only if it is a string, since get would throw on another type.
  const std::string text = message != body.end() && message->is_string()
                               ? message->get<std::string>()
                               : std::string("Unknown");
  return std::unexpected(
      NotifyError::service(fmt::format("Kook error code={}, message={}", code->dump(), text)));
}

std::string Kook::debug() const {
  DebugStruct out("Kook");
  out.field("token", token)
      .raw("mode", mode == KookMode::Bot ? "Bot" : "Webhook")
      .raw("channels", debug_list(channels))
      .raw("dm_users", debug_list(dm_users));
  return out.finish();
}

PlanStep Kook::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The mode alone decides: targets given in a webhook URL are kept in the object but not used by
  // plan_webhook.
  return mode == KookMode::Bot ? kook::plan_bot(*this, message, context)
                               : kook::plan_webhook(*this, message, context);
}

std::optional<std::string> Kook::dialect_convert(std::string_view body, BodyFormat format) const {
  return kook_dialect_convert(body, format);
}

}  // namespace tidewing::services
