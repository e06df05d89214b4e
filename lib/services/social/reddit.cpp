/*
 * Turns a Reddit URL into a configured service and a message into a chain of plan steps that post
 * it to one subreddit after another. parse_reddit_url checks the credentials and collects the
 * subreddits; build_plan renders one form per subreddit into a Send that the later steps share
 * read-only. A stored token leads straight to plan_reddit_submit, otherwise request_reddit_token
 * logs in first. From there plan_reddit_submit and next_reddit_submit call each other with a
 * rising index until the forms run out or a reply ends the send. Login and posts go through one
 * rate-limit state, held in the credentials.
 */
#include "services/social/reddit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "core/text_filters.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace reddit {

constexpr std::string_view kSchemes[] = {"reddit"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{app_id}/{app_secret}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_subreddit"};
constexpr std::string_view kToSets[] = {"targets"};
// Both the declared choices of `kind` and the list parse_reddit_url checks against. build_plan
// puts the body under "text" for every kind but "link", so a kind added here would be sent that
// way.
constexpr std::string_view kKinds[] = {"auto", "self", "link"};
constexpr ArgSpec kTokens[] = {
    {.key = "app_id",
     .name = "Application ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9_-]+$"},
    {.key = "app_secret",
     .name = "Application Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9_-]+$"},
    {.key = "password",
     .name = "Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_subreddit", .name = "Target Subreddit", .type = ArgType::String},
    targets_arg(kTargetGroup, true),
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "ad", .name = "Is Ad?", .type = ArgType::Bool, .default_value = "no"},
    {.key = "flair_id", .name = "Flair ID", .type = ArgType::String},
    {.key = "flair_text", .name = "Flair Text", .type = ArgType::String},
    {.key = "kind",
     .name = "Kind",
     .type = ArgType::Choice,
     .default_value = "auto",
     .values = kKinds},
    {.key = "nsfw", .name = "NSFW", .type = ArgType::Bool, .default_value = "no"},
    {.key = "resubmit", .name = "Resubmit Flag", .type = ArgType::Bool, .default_value = "no"},
    {.key = "spoiler", .name = "Is Spoiler", .type = ArgType::Bool, .default_value = "no"},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
};
// Token lifetime in seconds when the login reply has no expires_in.
constexpr std::int64_t kDefaultExpiry = 3600;
// Ceiling for a lifetime named by the server: 5'000'000'000 would be stored as 1'000'000'000
// seconds.
constexpr std::int64_t kMaxExpiry = 1'000'000'000;
constexpr std::string_view kUnexpected = "unexpected Reddit response";

// One send: the credentials, the send's agent, store and environment, and the forms left.
struct Send {
  std::shared_ptr<const RedditCreds> creds;
  // May be null, so each use tests it first; without a store every send logs in anew.
  StoreHandle store;
  EnvHandle env;
  std::string user_agent;
  // In posting order; the index handed from step to step points into this list.
  std::vector<HeaderList> forms;
};
using SendHandle = std::shared_ptr<const Send>;

// What a reply says: accepted (with its JSON), refused for this subreddit, or refused so that
// the whole send ends.
struct Checked {
  Result<json> reply;
  // Set only for a reply whose shape is not understood. Transport, status and reported errors
  // leave it false, so the remaining subreddits are still tried.
  bool fatal = false;
};

// Judges login and submission replies alike, from the outermost test inwards: status and JSON
// first, then the "json" member, then its "errors".
Checked check_reddit_reply(const HttpResponse& response) {
  const auto body = response_json(response);
  // A 200 whose body cannot be read as JSON is refused here too, by way of the same status error.
  if (!body || response.status != 200) return {std::unexpected(status_error(response))};
  // A falsy body counts as accepted; on_reddit_token has to test for it again, because a login
  // without content is useless.
  if (!json_truthy(*body)) return {*body};
  if (body->is_object()) {
    const auto inner = body->find("json");
    // A reply without "json" is accepted, which is how a login reply of the form {"access_token":
    // ...} gets through.
    if (inner == body->end()) return {*body};
    if (inner->is_object()) {
      const auto errors = inner->find("errors");
      // A refusal can come with status 200, so this member is what tells it from a success.
      if (errors != inner->end() && json_truthy(*errors))
        return {std::unexpected(NotifyError::service("Reddit reported errors"))};
      return {*body};
    }
  }
  // Reached by a truthy body that is no object, or whose "json" is no object.
  return {std::unexpected(NotifyError::service(std::string(kUnexpected))), true};
}

using TokenThen = std::function<PlanStep(Result<std::string>)>;

// Draws the token out of the login reply and saves it for later sends. The fatal flag of the check
// is ignored, as any error here already keeps the token from the caller.
Result<std::string> on_reddit_token(const Send& send, Result<HttpResponse> sent) {
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->status == 200) rate_limit_update(*send.creds->rate, *sent, *send.env);
  auto checked = check_reddit_reply(*sent);
  if (!checked.reply) return std::unexpected(std::move(checked.reply.error()));
  const json& body = *checked.reply;
  if (!json_truthy(body)) return std::unexpected(NotifyError::service("Reddit login failed"));
  if (!body.is_object()) return std::unexpected(NotifyError::service(std::string(kUnexpected)));
  std::int64_t expiry = kDefaultExpiry;
  // Without the member the default lifetime stays; a value that is no number fails the login. A
  // number json_to_int cannot convert becomes 0, and a negative one is raised to 0.
  if (const auto e = body.find("expires_in"); e != body.end()) {
    if (!e->is_number())
      return std::unexpected(NotifyError::service("unexpected Reddit expires_in"));
    expiry = std::clamp<std::int64_t>(json_to_int(*e).value_or(0), 0, kMaxExpiry);
  }
  const auto token = body.find("access_token");
  if (token == body.end() || !token->is_string() || !json_truthy(*token))
    return std::unexpected(NotifyError::service("Reddit login returned no token"));
  // Stored under the key that build_plan reads and request_reddit_token removes; the three must
  // agree.
  if (send.store) send.store->set("access_token", *token, std::chrono::seconds(expiry));
  return token->get<std::string>();
}

// Logs in and passes the token, or the error, to `then`, which alone decides what step follows.
PlanStep request_reddit_token(const SendHandle& send, TokenThen then) {
  // Removed before the request goes out, so that a failed login does not leave the old token for
  // the next send to pick up.
  if (send->store) send->store->remove({"access_token"});
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}/api/v1/access_token", kRedditWebBase));
  request = form_body(std::move(request), {{"grant_type", "password"},
                                           {"username", send->creds->user},
                                           {"password", send->creds->password.expose()}});
  // The application identifies itself by Basic credentials, while the account's own name and
  // password travel in the form.
  request = basic_auth(std::move(request), send->creds->client_id.expose(),
                       send->creds->client_secret.expose());
  request = append_header(std::move(request), "User-Agent", send->user_agent);
  PlanStep step = PlanStep::request(std::move(request),
                                    [send, then = std::move(then)](Result<HttpResponse> sent) {
                                      return then(on_reddit_token(*send, std::move(sent)));
                                    });
  return rate_limited_step(*send->creds->rate, *send->env, std::move(step));
}

// Declared ahead because it and next_reddit_submit call each other.
PlanStep plan_reddit_submit(SendHandle send, std::string token, std::size_t index, bool from_store);

// Records one subreddit's outcome and goes on with the next, unless the reply ends the send.
PlanStep next_reddit_submit(SendHandle send, std::string token, std::size_t index,
                            Checked outcome) {
  // Returns without planning the next index, so the forms after this one stay unsent.
  if (!outcome.reply && outcome.fatal)
    return PlanStep::failed(label_error(std::move(outcome.reply.error()), "post"));
  PlanStep recorded = outcome.reply
                          ? PlanStep::done()
                          : PlanStep::failed(label_error(std::move(outcome.reply.error()), "post"));
  std::string label;
  // Has to be read before `send` is moved away below.
  for (const auto& [name, value] : send->forms[index])
    if (name == "sr") label = value;
  std::vector<PlanStep> steps;
  steps.push_back(labelled_request_step(std::move(recorded), std::move(label)));
  // With from_store false from here on, only the first form can lead to a fresh login, and one
  // send logs in at most once.
  steps.push_back(plan_reddit_submit(std::move(send), std::move(token), index + 1, false));
  return PlanStep::all(std::move(steps));
}

// Posts forms[index] and leaves the rest to the reply handler. An index equal to the number of
// forms is the normal end of the chain, not an error.
PlanStep plan_reddit_submit(SendHandle send, std::string token, std::size_t index,
                            bool from_store) {
  if (index >= send->forms.size()) return PlanStep::done();
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}/api/submit", kRedditOauthBase));
  request = form_body(std::move(request), send->forms[index]);
  request = bearer_auth(std::move(request), token);
  request = append_header(std::move(request), "User-Agent", send->user_agent);
  // The handler keeps its own copies of the handle and token, since it runs after this function
  // has returned and passes both on to the next form.
  PlanStep step = PlanStep::request(
      std::move(request), [send, token, index, from_store](Result<HttpResponse> sent) -> PlanStep {
        if (!sent)
          return next_reddit_submit(send, token, index, {std::unexpected(std::move(sent.error()))});
        if (sent->status == 200) rate_limit_update(*send->creds->rate, *sent, *send->env);
        // Any status other than 200 leads to the new login, not just an authorization error. A
        // transport failure has already been recorded above and does not.
        if (sent->status != 200 && from_store) {
          // A stored token the server refuses: one fresh login, then this form once more.
          return request_reddit_token(send, [send, index](Result<std::string> fresh) {
            if (!fresh) return PlanStep::failed(label_error(std::move(fresh.error()), "login"));
            return plan_reddit_submit(send, std::move(*fresh), index, false);
          });
        }
        return next_reddit_submit(send, token, index, check_reddit_reply(*sent));
      });
  return rate_limited_step(*send->creds->rate, *send->env, std::move(step));
}

// Accepts capitals as well through (?i). The expression is built on the first call and shared by
// the later ones.
const Regex& app_pattern() {
  static const Regex re = Regex::fixed("(?i)^[a-z0-9_-]+$");
  return re;
}

}  // namespace reddit

// constinit guarantees that the table is ready before any dynamic initialization, so other static
// objects may read it at startup.
constinit const ServiceDetails reddit_details = {
    .id = "reddit",
    .name = "Reddit",
    .schemes = reddit::kSchemes,
    .service_url = "https://reddit.com/",
    .constructor = construct_service<Reddit, parse_reddit_url>,
    .formats = reddit::kFormats,
    .templates = reddit::kTemplates,
    .tokens = reddit::kTokens,
    .params = reddit::kParams,
    .title_maxlen = 300,
    .body_maxlen = 6000,
};

// Builds the service or returns a configuration error at the first bad part. An empty subreddit
// list is not refused here; build_plan reports it.
Result<Reddit> parse_reddit_url(const ParsedUrl& url) {
  const auto fail = [](std::string_view text) {
    return std::unexpected(NotifyError::config(reddit_details.name, std::string(text)));
  };
  // Path items go in ahead of those from `to`, which matters below, where the first item may be
  // taken as the application secret.
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"))
    for (auto& item : split_plain(*to)) targets.push_back(std::move(item));

  Reddit service;
  const auto kind = arg_decoded(reddit_details, url, "kind");
  service.kind = kind ? std::string(trim_text(*kind)) : std::string("auto");
  // Compared exactly, with surrounding space trimmed but no folding of case here.
  if (std::find(std::begin(reddit::kKinds), std::end(reddit::kKinds), service.kind) ==
      std::end(reddit::kKinds))
    return fail("an invalid Reddit message kind was specified");
  service.nsfw = arg_flag(reddit_details, url, "nsfw");
  service.resubmit = arg_flag(reddit_details, url, "resubmit");
  service.spoiler = arg_flag(reddit_details, url, "spoiler");
  service.flair_text = arg_decoded(reddit_details, url, "flair_text");
  service.flair_id = arg_decoded(reddit_details, url, "flair_id");

  const std::string app_id =
      arg_decoded(reddit_details, url, "app_id").value_or(percent_decode(url.host));
  std::optional<std::string> app_secret = arg_decoded(reddit_details, url, "app_secret");
  if (!app_secret && !targets.empty()) {
    app_secret = targets.front();
    targets.erase(targets.begin());
  }
  // A missing user becomes an empty string, which the pattern refuses because it needs one
  // character that is not a space. The password is handled the same way.
  const auto user =
      regex_check(url.user ? percent_decode(*url.user) : std::string(), R"(\s*[^\s]+)", "i");
  if (!user) return fail("an invalid Reddit User ID was specified");
  const auto password = regex_check(url.password ? percent_decode(*url.password) : std::string(),
                                    R"(\s*[^\s]+)", "i");
  if (!password) return fail("an invalid Reddit Password was specified");
  if (!reddit::app_pattern().match_at(app_id))
    return fail("an invalid Reddit App ID was specified");
  if (!app_secret || !reddit::app_pattern().match_at(*app_secret))
    return fail("an invalid Reddit App Secret was specified");

  // Split again at the list separators only: the call-sign splitter would cut a name such as
  // "test123" down to "st123" and post to another subreddit.
  for (const auto& target : targets)
    for (auto& subreddit : split_plain(target)) push_unique(service.subreddits, subreddit);

  auto creds = std::make_shared<RedditCreds>();
  creds->user = *user;
  creds->password = Secret(*password);
  creds->client_id = Secret(app_id);
  creds->client_secret = Secret(*app_secret);
  // Lives inside the shared credentials, so that copies of the service and all of its sends follow
  // one state.
  creds->rate = rate_limit_new(ResetForm::SecondsLeft, std::chrono::seconds(10));
  service.creds = std::move(creds);
  return service;
}

// The password and both application values are written as fixed asterisks; the user name stays
// readable.
std::string Reddit::debug() const {
  const RedditCreds& c = *creds;
  const std::string creds_text = fmt::format(
      "RedditCreds {{ user: {}, password: \"***\", client_id: \"***\", client_secret: \"***\", "
      "rate: {} }}",
      debug_quote(c.user), c.rate->debug());
  DebugStruct out("Reddit");
  out.raw("creds", creds_text)
      .raw("subreddits", debug_list(subreddits))
      .field("kind", kind)
      .field("nsfw", nsfw)
      .field("resubmit", resubmit)
      .field("spoiler", spoiler)
      .field("flair_id", flair_id)
      .field("flair_text", flair_text);
  return out.finish();
}

// Only the credentials count: services that differ just in subreddits, kind or flags give the same
// parts.
ServiceIdentity Reddit::identity_parts() const {
  return ServiceIdentity::of({"reddit", creds->client_id.expose(), creds->client_secret.expose(),
                              creds->user, creds->password.expose()});
}

// Does no network work itself; it prepares the forms and returns the first step, a post or a
// login.
PlanStep Reddit::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string body =
      message.body_format == BodyFormat::Markdown && !message.input_format_unset
          ? unescape_punctuation(message.body)
          : message.body;
  std::string resolved = kind;
  if (resolved == "auto") {
    const auto parsed = parse_url(body);
    const bool link = parsed && parsed->schema.starts_with("http") && parsed->schema.size() > 3 &&
                      !parsed->host.empty();
    resolved = link ? "link" : "self";
  }
  const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  // Filled in while still mutable; from `handle` on, the steps see it as const.
  auto send = std::make_shared<reddit::Send>();
  send->creds = creds;
  send->store = context.store;
  send->env = context.env;
  send->user_agent = context.asset.app_id;
  // Walks the list backwards, so subreddits a and b are posted to as b, then a.
  for (auto it = subreddits.rbegin(); it != subreddits.rend(); ++it) {
    HeaderList form = {{"ad", "false"},
                       {"api_type", "json"},
                       {"extension", "json"},
                       {"sr", *it},
                       {"title", message.title.empty() ? context.asset.app_desc : message.title},
                       {"kind", resolved},
                       {"nsfw", flag(nsfw)},
                       {"resubmit", flag(resubmit)},
                       {"sendreplies", "true"},
                       {"spoiler", flag(spoiler)}};
    if (flair_id) form.emplace_back("flair_id", *flair_id);
    if (flair_text) form.emplace_back("flair_text", *flair_text);
    // The body travels under a field name that depends on the kind; this must follow `resolved`,
    // not `kind`, which may still be "auto".
    form.emplace_back(resolved == "link" ? "url" : "text", body);
    send->forms.push_back(std::move(form));
  }
  reddit::SendHandle handle = std::move(send);
  const auto stored = handle->store ? handle->store->get_text("access_token") : std::nullopt;
  // An empty stored text is treated like none. Passing true allows the one fallback to a login if
  // the server refuses this token.
  if (stored && !stored->empty()) {
    if (handle->forms.empty())
      return PlanStep::failed(
          NotifyError::invalid_message("there are no Reddit subreddits to notify"));
    return reddit::plan_reddit_submit(handle, *stored, 0, true);
  }
  // Here the login comes before the check for an empty list, so a failed login is the error
  // reported even when there are no subreddits.
  return reddit::request_reddit_token(handle, [handle](Result<std::string> token) {
    if (!token) return PlanStep::failed(label_error(std::move(token.error()), "login"));
    if (handle->forms.empty())
      return PlanStep::failed(
          NotifyError::invalid_message("there are no Reddit subreddits to notify"));
    return reddit::plan_reddit_submit(handle, std::move(*token), 0, false);
  });
}

}  // namespace tidewing::services
