#include "services/chat/googlechat.hpp"

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "convert/dialect.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/chat/chat_post.hpp"
#include "services/common/debug_forms.hpp"

namespace tidewing::services {

namespace googlechat {

constexpr std::string_view kSchemes[] = {"gchat"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{workspace}/{webhook_key}/{webhook_token}",
    "{schema}://{workspace}/{webhook_key}/{webhook_token}/{thread_key}"};
constexpr ArgSpec kTokens[] = {
    {.key = "thread_key", .name = "Thread Key", .secret = true},
    {.key = "webhook_key", .name = "Webhook Key", .required = true, .secret = true},
    {.key = "webhook_token", .name = "Webhook Token", .required = true, .secret = true},
    {.key = "workspace", .name = "Workspace", .required = true, .secret = true},
};
// Each of these lists ties a query argument to the token it stands for, so key= supplies
// webhook_key. The names are the ones used in kTokens and in the URL templates.
constexpr std::string_view kSetsKey[] = {"webhook_key"};
constexpr std::string_view kSetsThread[] = {"thread_key"};
constexpr std::string_view kSetsToken[] = {"webhook_token"};
constexpr std::string_view kSetsWorkspace[] = {"workspace"};
constexpr std::string_view kThreadAliases[] = {"threadkey"};
constexpr ArgSpec kParams[] = {
    {.key = "key", .sets = kSetsKey},
    {.key = "thread", .aliases = kThreadAliases, .sets = kSetsThread},
    {.key = "token", .sets = kSetsToken},
    {.key = "workspace", .sets = kSetsWorkspace},
};
// Anchored at the start: fails only for an empty or all-blank value.
constexpr std::string_view kNotBlank = "\\s*[^\\s]+";

}  // namespace googlechat

// constinit demands constant initialisation, so the initialisers of other static objects can
// already read this record.
constinit const ServiceDetails googlechat_details = {
    .id = "googlechat",
    .name = "Google Chat",
    .schemes = googlechat::kSchemes,
    .service_url = kGoogleChatHomePage,
    .constructor = construct_service<GoogleChat, parse_googlechat_url>,
    .formats = googlechat::kFormats,
    .templates = googlechat::kTemplates,
    .tokens = googlechat::kTokens,
    .params = googlechat::kParams,
    .native_url = parse_googlechat_native_url,
    .title_maxlen = 0,
    .body_maxlen = 4000,
};

Result<GoogleChat> parse_googlechat_url(const ParsedUrl& url) {
  const ServiceDetails& d = googlechat_details;
  std::optional<std::string> workspace = percent_decode(url.host);
  const auto items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> key, token, thread;
  if (items.size() > 0) key = items[0];
  if (items.size() > 1) token = items[1];
  if (items.size() > 2) thread = items[2];
  // The arguments come after the path items because the last assignment wins. In the reverse order
  // the path would undo an explicit argument.
  if (const auto v = arg_raw(d, url, "workspace")) workspace = percent_decode(*v);
  if (const auto v = arg_raw(d, url, "key")) key = percent_decode(*v);
  if (const auto v = arg_raw(d, url, "token")) token = percent_decode(*v);
  if (const auto v = arg_raw(d, url, "thread")) thread = percent_decode(*v);

  // An absent value and a blank one both give nullopt, so one test below covers either case.
  const auto check = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    return value ? regex_check(*value, googlechat::kNotBlank, "i") : std::nullopt;
  };
  const auto fail = [&](std::string_view field) {
    return std::unexpected(
        NotifyError::config(d.name, fmt::format("an invalid Google Chat {} was specified", field)));
  };
  GoogleChat service;
  auto checked_workspace = check(workspace);
  if (!checked_workspace) return fail("Workspace");
  auto checked_key = check(key);
  if (!checked_key) return fail("Webhook Key");
  auto checked_token = check(token);
  if (!checked_token) return fail("Webhook Token");
  // An empty thread key means no thread, but one made only of blanks is an error.
  if (thread && !thread->empty()) {
    auto checked_thread = check(thread);
    if (!checked_thread) return fail("Thread Key");
    service.thread_key = Secret(std::move(*checked_thread));
  }
  service.workspace = std::move(*checked_workspace);
  service.key = std::move(*checked_key);
  service.token = std::move(*checked_token);
  return service;
}

std::optional<std::string> parse_googlechat_native_url(std::string_view text) {
  // The params group needs at least one character, so an address that stops right after "messages"
  // is not recognised. A final newline is matched outside the group and does not reach the result.
  static const Regex re = Regex::fixed(
      R"((?i)^https://chat\.googleapis\.com/v1/spaces/(?P<workspace>[A-Z0-9_-]+)/messages/*)"
      R"((?P<params>.+?)\n?$)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  return fmt::format("gchat://{}/{}", *m->named("workspace"), *m->named("params"));
}

std::string GoogleChat::debug() const {
  // thread_key may be unset, so debug_optional formats it first and raw takes the finished text.
  return DebugStruct("GoogleChat")
      .field("workspace", workspace)
      .field("key", key)
      .field("token", token)
      .raw("thread_key", debug_optional(thread_key))
      .finish();
}

// Markdown is the one format converted; nullopt tells the caller that there is no conversion for
// the others.
std::optional<std::string> GoogleChat::dialect_convert(std::string_view body,
                                                       BodyFormat format) const {
  if (format != BodyFormat::Markdown) return std::nullopt;
  return dialect_render(body, kGoogleChatDialect);
}

PlanStep GoogleChat::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The JSON holds a slot where the text belongs, and message.body is passed beside it to
  // chat_post_step.
  ChatPost post{
      .url = fmt::format("{}/v1/spaces/{}/messages", kGoogleChatApiBase, workspace.expose()),
      .query = {{"token", token.expose()}, {"key", key.expose()}},
      .headers = {{"Content-Type", "application/json; charset=utf-8"}},
      .body = nlohmann::json{{"text", body_text_slot()}},
      .accepted = kAccept200Or204,
  };
  if (thread_key) {
    // With this option Google Chat starts a new thread when it cannot reply to the named one.
    post.query.emplace_back("messageReplyOption", "REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD");
    // std::get relies on post.body holding the JSON alternative, as set above; it throws if the
    // body is ever built as another type.
    std::get<nlohmann::json>(post.body)["thread"] = {{"thread_key", thread_key->expose()}};
  }
  return chat_post_step(post, message.body, context);
}

}  // namespace tidewing::services
