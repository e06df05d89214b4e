/*
 * Sends a message as tweets or direct messages, with image attachments uploaded beforehand.
 * parse_twitter_url fills a shared Twitter object with keys, mode and targets; build_plan queues
 * the images, and twitter_next_step uploads them one by one, collecting media ids, before it hands
 * over to twitter_tweets or twitter_direct_messages. Direct messages first resolve user names to
 * ids, from the remembered users or by lookup requests. Every request goes through
 * twitter_signed_step, which puts off the rate-limit check and the signature until the step runs.
 * The Twitter object carries the rate window and learned accounts from one step or send to the
 * next, so its accessors lock.
 */
#include "services/social/twitter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <set>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/ratelimit.hpp"
#include "services/common/url_parts.hpp"
#include "services/social/oauth1.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace twitter {

constexpr std::string_view kLogTarget = "tidewing::services::twitter";
// "tweet" does more than name the service: parse_twitter_url takes it as the tweet mode when no
// mode is given.
constexpr std::string_view kSchemes[] = {"x", "twitter", "tweet"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{ckey}/{csecret}/{akey}/{asecret}",
    "{schema}://{ckey}/{csecret}/{akey}/{asecret}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_user"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kModes[] = {"dm", "tweet"};
constexpr ArgSpec kTokens[] = {
    {.key = "akey",
     .name = "Access Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "asecret",
     .name = "Access Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "ckey",
     .name = "Consumer Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "csecret",
     .name = "Consumer Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroup),
};
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "cache", .name = "Cache Results", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "mode",
     .name = "Message Mode",
     .type = ArgType::Choice,
     .default_value = "dm",
     .values = kModes,
     .inferred = true},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
};
// Names per lookup request: 250 unknown names take three requests, of 100, 100 and 50.
constexpr std::size_t kLookupChunk = 100;

// Allows leading space and one "@", and captures the bare name: "@Some_1" gives "Some_1", while
// "a-b" does not match. Case is kept as written.
const Regex& user_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*@?(?P<user>[A-Z0-9_]+)$)");
  return re;
}
// Tells which images may share a tweet. A type such as image/gif is an image too but does not
// match, so twitter_tweets gives it a tweet of its own.
const Regex& media_groupable() {
  static const Regex re = Regex::fixed(R"((?i)^image/(png|jpe?g))");
  return re;
}

struct Upload {
  std::string name, mime;
  SharedBytes bytes;
};
// An upload the server has accepted; the type is kept because twitter_tweets groups by it.
struct Media {
  std::string id, mime;
};

// What every step of one delivery carries along.
struct Send {
  // Not const although Send is shared as const: the steps update the rate window and the learned
  // accounts through it. It also keeps the object alive until the last step is done.
  std::shared_ptr<Twitter> twitter;
  std::string body;
  std::string user_agent;
  EnvHandle env;
};
using SendHandle = std::shared_ptr<const Send>;
using Continuation = std::move_only_function<PlanStep(Result<json>)>;

// The result holds views into the secrets of `t`, so `t` must outlive it; run_twitter_step makes
// sure of that by holding the shared pointer in its closure.
OAuth1Keys keys_of(const Twitter& t) {
  return {t.ckey.expose(), t.csecret.expose(), t.akey.expose(), t.asecret.expose()};
}

std::string api_url(std::string_view path) { return fmt::format("{}{}", kTwitterApiBase, path); }

std::string counter(std::size_t i, std::size_t n) { return fmt::format("{:02}/{:02}", i, n); }

// The reply of a signed request: the rate-limit headers of a success are kept, its body goes on
// as JSON; any other status becomes its HTTP error.
PlanStep on_twitter_reply(Twitter& twitter, Result<HttpResponse> sent, Continuation& next) {
  // The continuation is called for failures too, since some callers, such as the user lookup,
  // carry on after one. The rate window is left as it was.
  if (auto ok = check_success(sent); !ok) return next(std::unexpected(ok.error()));
  const HttpResponse& response = *sent;
  // Without this header nothing is recorded. If only the reset time is missing, set_rate keeps the
  // earlier one.
  if (const auto remaining = rate_limit_header(response, "x-rate-limit-remaining")) {
    const auto reset = rate_limit_header(response, "x-rate-limit-reset");
    twitter.set_rate(*remaining,
                     reset ? std::optional<double>(static_cast<double>(*reset)) : std::nullopt);
  }
  auto body = response_json(response);
  // A success whose body is not JSON goes on as an empty object: a post still counts as done,
  // while a lookup simply finds no data in it.
  return next(body ? std::move(*body) : json::object());
}

// Run when the engine reaches the step: waits out an exhausted window, then signs with a fresh
// timestamp and nonce, so that every attempt is signed anew.
PlanStep run_twitter_step(std::shared_ptr<Twitter> twitter, OutgoingRequest request, EnvHandle env,
                          Continuation next) {
  // One copy taken under the lock, so that the count and the reset time tested below belong
  // together.
  const Twitter::RateState rate = twitter->rate();
  const double now = static_cast<double>(env->unix_millis()) / 1000.0;
  // Moves the request and continuation out when called, so it may run only once: either right away
  // at the end or by the wait step, never both.
  auto send = [twitter, request = std::move(request), env, next = std::move(next)]() mutable {
    OutgoingRequest signed_request =
        sign_oauth1_request(std::move(request), keys_of(*twitter), *env);
    return PlanStep::request(std::move(signed_request),
                             [twitter, next = std::move(next)](Result<HttpResponse> sent) mutable {
                               return on_twitter_reply(*twitter, std::move(sent), next);
                             });
  };
  // Half a second is added to stay clear of the boundary: with the reset at 1000 and the time at
  // 990 the wait asked for is 10.5 seconds. Once the reset time has passed, a remaining count of 0
  // no longer holds anything back.
  if (rate.remaining == 0 && rate.reset > now) {
    auto pause = rate_limit_pause(rate.reset - now + 0.5);
    // An error from the pause fails the step without sending; an empty result means there is no
    // wait, and the request goes out at once.
    if (!pause) return PlanStep::failed(std::move(pause.error()));
    // Signed after the wait: a signature made before a long sleep would carry a stale timestamp.
    if (*pause) return wait_step(**pause, std::move(send));
  }
  return send();
}

// The way for all requests of this service. Steps are often planned well before they run, for
// instance one per tweet, so the rate window must be read at run time and not here.
PlanStep twitter_signed_step(std::shared_ptr<Twitter> twitter, OutgoingRequest request,
                             EnvHandle env, Continuation next) {
  return deferred_step([twitter = std::move(twitter), request = std::move(request),
                        env = std::move(env), next = std::move(next)]() mutable {
    return run_twitter_step(std::move(twitter), std::move(request), std::move(env),
                            std::move(next));
  });
}

OutgoingRequest twitter_get(const Send& send, std::string url) {
  return append_header(new_request(HttpMethod::Get, url), "User-Agent", send.user_agent);
}

// Leaves the Authorization header out; the signature is added when the step runs. twitter_send_dms
// relies on this when it fills in the URL afterwards.
OutgoingRequest twitter_json_post(std::string_view url, std::string_view user_agent,
                                  const json& body) {
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "User-Agent", user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  return json_value_body(std::move(request), body);
}

// Looks only at whether the request succeeded; the content of the reply is not examined.
PlanStep on_twitter_post(Result<json> reply) {
  if (!reply) return PlanStep::failed(std::move(reply.error()));
  return PlanStep::done();
}

PlanStep post_step(const SendHandle& send, std::string_view url, const json& body) {
  return twitter_signed_step(send->twitter, twitter_json_post(url, send->user_agent, body),
                             send->env, on_twitter_post);
}

// Splits the media into tweets while keeping their order. In batch mode png, jpeg, gif, png become
// three tweets: png with jpeg, the gif alone, then the last png. Without batch the limit is 1 and
// each image gets its own tweet.
PlanStep twitter_tweets(const SendHandle& send, const std::vector<Media>& media) {
  const std::size_t limit = send->twitter->batch ? 4 : 1;
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> open;
  for (const auto& m : media) {
    if (media_groupable().match_at(m.mime)) {
      open.push_back(m.id);
      // clear() is needed after the move, because a moved-from vector is valid but not guaranteed
      // to be empty.
      if (open.size() == limit) groups.push_back(std::move(open)), open.clear();
    } else {
      // Closing the open group first keeps the earlier images ahead of this one.
      if (!open.empty()) groups.push_back(std::move(open)), open.clear();
      groups.push_back({m.id});
    }
  }
  if (!open.empty()) groups.push_back(std::move(open));

  std::vector<PlanStep> steps;
  const std::string url = api_url("/2/tweets");
  if (groups.empty()) {
    steps.push_back(post_step(send, url, json{{"text", send->body}}));
  } else {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // The body goes with the first tweet only. For the body "Hi" and three groups the texts are
      // "Hi", "02/03", "03/03"; with an empty body the first is "01/03".
      const std::string text =
          i == 0 && !send->body.empty() ? send->body : counter(i + 1, groups.size());
      steps.push_back(
          post_step(send, url, json{{"text", text}, {"media", {{"media_ids", groups[i]}}}}));
    }
  }
  return PlanStep::all(std::move(steps));
}

// Plans one request for each pair of message and recipient: two messages to three users make six
// steps, with the first message planned for all users before the second.
PlanStep twitter_send_dms(const SendHandle& send, const std::vector<json>& messages,
                          const std::vector<TwitterUser>& users) {
  // Also the place where failed lookups surface, since those only leave the list empty and report
  // nothing themselves.
  if (users.empty())
    return PlanStep::failed(
        NotifyError::service("failed to acquire user(s) to Direct Message via Twitter"));
  std::vector<PlanStep> steps;
  steps.reserve(messages.size() * users.size());
  for (const auto& message : messages) {
    // One body per message, shared by the requests to every recipient.
    const OutgoingRequest model = twitter_json_post("", send->user_agent, message);
    for (const auto& [name, id] : users) {
      // The copy gets its own URL here; this has to happen before the signed step takes the
      // request, because the signature covers the URL.
      OutgoingRequest request = model;
      request.url = api_url(fmt::format("/2/dm_conversations/with/{}/messages", id));
      steps.push_back(labelled_request_step(
          twitter_signed_step(send->twitter, std::move(request), send->env, on_twitter_post),
          "@" + name));
    }
  }
  return PlanStep::all(std::move(steps));
}

using Then = std::function<PlanStep(std::vector<TwitterUser>)>;

// Handles one chunk per call and plans itself again from the reply with the chunks left, so
// `resolved` grows from call to call. With no chunks at all it goes straight to `then`.
PlanStep twitter_lookup_users(SendHandle send, std::deque<std::vector<std::string>> chunks,
                              TwitterUserList resolved, Then then) {
  if (chunks.empty()) {
    // Remembers the names even when caching is off; that switch only decides whether
    // twitter_direct_messages reads them.
    send->twitter->remember_users(resolved.items());
    return then(resolved.items());
  }
  std::vector<std::string> chunk = std::move(chunks.front());
  chunks.pop_front();
  std::string names;
  for (const auto& name : chunk) {
    // The names are encoded one at a time, so the commas between them stay plain separators.
    if (!names.empty()) names += ',';
    names += percent_encode(name);
  }
  OutgoingRequest request = twitter_get(*send, api_url("/2/users/by?usernames=" + names));
  // The handler copies `send` rather than moving it: the order in which arguments are evaluated is
  // unspecified, and send->twitter is read in the same call.
  return twitter_signed_step(
      send->twitter, std::move(request), send->env,
      [send, chunks = std::move(chunks), resolved = std::move(resolved),
       then = std::move(then)](Result<json> reply) mutable {
        // A failed or unexpected lookup adds nothing; the names it missed are left out.
        if (reply && reply->is_object() && reply->contains("data") && (*reply)["data"].is_array())
          for (const auto& user : (*reply)["data"]) {
            // value() throws on anything but an object, so other entries have to be skipped first.
            if (!user.is_object()) continue;
            const auto name = json_text_if_truthy(user.value("username", json()));
            const auto id = json_text_if_truthy(user.value("id", json()));
            // Both parts are needed, the id for the request path and the name for the label and
            // the cache.
            if (name && id) resolved.merge({*name, *id});
          }
        return twitter_lookup_users(std::move(send), std::move(chunks), std::move(resolved),
                                    std::move(then));
      });
}

// Builds the messages first, one per image as each carries a single attachment, and then finds the
// recipients. The targets must hold a value, which build_plan has checked.
PlanStep twitter_direct_messages(const SendHandle& send, const std::vector<Media>& media) {
  std::vector<json> messages;
  if (media.empty()) {
    messages.push_back(json{{"text", send->body}});
  } else {
    for (std::size_t i = 0; i < media.size(); ++i) {
      const std::string text =
          i == 0 && !send->body.empty() ? send->body : counter(i + 1, media.size());
      messages.push_back(
          json{{"text", text}, {"attachments", json::array({{{"media_id", media[i].id}}})}});
    }
  }
  Twitter& twitter = *send->twitter;
  // An empty list means a message to the account itself, whose id is taken from an earlier send or
  // asked for.
  if (twitter.targets->empty()) {
    if (twitter.cache)
      if (auto me = twitter.whoami()) return twitter_send_dms(send, messages, {std::move(*me)});
    // On a failed or incomplete reply the recipients stay empty, and twitter_send_dms turns that
    // into the error.
    return twitter_signed_step(send->twitter, twitter_get(*send, api_url("/2/users/me")), send->env,
                               [send, messages = std::move(messages)](Result<json> reply) {
                                 std::vector<TwitterUser> recipients;
                                 if (reply && reply->is_object() && reply->contains("data") &&
                                     (*reply)["data"].is_object()) {
                                   const json& data = (*reply)["data"];
                                   const auto name =
                                       json_text_if_truthy(data.value("username", json()));
                                   const auto id = json_text_if_truthy(data.value("id", json()));
                                   if (name && id) {
                                     TwitterUser me{*name, *id};
                                     send->twitter->set_whoami(me);
                                     // Kept among the users too, so that a later lookup of the own
                                     // name can be answered from there.
                                     send->twitter->remember_users({me});
                                     recipients.push_back(std::move(me));
                                   }
                                 }
                                 return twitter_send_dms(send, messages, recipients);
                               });
  }

  std::vector<std::string> wanted = unique_items(*twitter.targets);
  TwitterUserList resolved;
  if (twitter.cache) {
    std::vector<bool> cached(wanted.size(), false);
    for (auto& pair : twitter.users()) {
      // The binary search needs `wanted` in sorted order, so unique_items has to supply it that
      // way. Names must be equal byte for byte, case included.
      const auto it = std::lower_bound(wanted.begin(), wanted.end(), pair.first);
      if (it == wanted.end() || *it != pair.first) continue;
      // Only marked here: removing names during the loop would shift the positions the marks refer
      // to.
      cached[static_cast<std::size_t>(it - wanted.begin())] = true;
      resolved.merge(std::move(pair));
    }
    std::size_t kept = 0;
    // Closes the gaps in place and keeps the order: a, b, c, d with b cached becomes a, c, d with
    // `kept` at 3. The test on `kept` avoids moving a string onto itself.
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (!cached[i]) {
        if (kept != i) wanted[kept] = std::move(wanted[i]);
        ++kept;
      }
    wanted.resize(kept);
  }
  std::deque<std::vector<std::string>> chunks;
  // The end of each chunk is capped at the size of the list, so the last one may be shorter. If
  // everything was cached, no chunk is made and no lookup is sent.
  for (std::size_t i = 0; i < wanted.size(); i += kLookupChunk)
    chunks.emplace_back(
        wanted.begin() + static_cast<std::ptrdiff_t>(i),
        wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), i + kLookupChunk)));
  return twitter_lookup_users(
      send, std::move(chunks), std::move(resolved),
      [send, messages = std::move(messages)](std::vector<TwitterUser> users) {
        return twitter_send_dms(send, messages, users);
      });
}

// Takes one upload off the queue and plans itself again from the reply, so media ids gather in
// attachment order. Once the queue is empty, the mode decides how the message is delivered.
PlanStep twitter_next_step(SendHandle send, std::deque<Upload> uploads, std::vector<Media> media) {
  if (uploads.empty())
    return send->twitter->mode == TwitterMode::Tweet ? twitter_tweets(send, media)
                                                     : twitter_direct_messages(send, media);
  Upload upload = std::move(uploads.front());
  uploads.pop_front();
  OutgoingRequest request =
      twitter_get(*send, fmt::format("{}/2/media/upload", kTwitterUploadBase));
  // twitter_get is used for its User-Agent header; the method has to be changed before the step is
  // signed, as it is part of the signature base string.
  request.method = HttpMethod::Post;
  MultipartForm form;
  form.boundary = send->env->random_text(8);  // 16 hexadecimal characters
  form = add_form_part(
      std::move(form), "media_category", std::nullopt, std::nullopt,
      std::string(send->twitter->mode == TwitterMode::Tweet ? "tweet_image" : "dm_image"));
  form = add_form_part(std::move(form), "media", std::string_view(upload.name), std::nullopt,
                       upload.bytes);
  request = multipart_body(std::move(request), std::move(form));
  return twitter_signed_step(
      send->twitter, std::move(request), send->env,
      [send, uploads = std::move(uploads), media = std::move(media), name = upload.name,
       mime = upload.mime](Result<json> reply) mutable -> PlanStep {
        // A failed upload request ends the whole delivery, and no message is sent.
        if (!reply) return PlanStep::failed(std::move(reply.error()));
        std::optional<std::string> id;
        if (reply->is_object() && reply->contains("data") && (*reply)["data"].is_object())
          id = json_text_if_truthy((*reply)["data"].value("id", json()));
        // A successful reply without an id is milder: the image is left out, and the message goes
        // on with the others.
        if (id)
          media.push_back({std::move(*id), std::move(mime)});
        else
          log::debug(kLogTarget, "Twitter: could not attach {}", name);
        return twitter_next_step(std::move(send), std::move(uploads), std::move(media));
      });
}

std::string debug_user(const TwitterUser& user) {
  return fmt::format("({}, {})", debug_quote(user.first), debug_quote(user.second));
}

}  // namespace twitter

// The body limit here is that of direct messages; limits_override lowers it for tweets.
constinit const ServiceDetails twitter_details = {
    .id = "twitter",
    .name = "Twitter",
    .schemes = twitter::kSchemes,
    .service_url = "https://x.com/",
    .constructor = construct_service<TwitterService, parse_twitter_url>,
    .formats = twitter::kFormats,
    .templates = twitter::kTemplates,
    .tokens = twitter::kTokens,
    .params = twitter::kParams,
    .title_maxlen = 0,
    .body_maxlen = 10000,
    .attachments = true,
};

// The index maps a name to its position in the list, so a known user gets the new id in place:
// ("bob", "1") followed by ("bob", "2") leaves one entry with id 2. The size read before the push
// is the position of the new item.
void TwitterUserList::merge(TwitterUser user) {
  const auto [at, added] = index_.try_emplace(user.first, items_.size());
  if (added)
    items_.push_back(std::move(user));
  else
    items_[at->second].second = std::move(user.second);
}

Twitter::RateState Twitter::rate() const {
  std::lock_guard lock(rate_mutex_);
  return rate_;
}

// Without a reset time the stored one stays, so a lone remaining count does not erase it.
void Twitter::set_rate(std::int64_t remaining, std::optional<double> reset) {
  std::lock_guard lock(rate_mutex_);
  rate_.remaining = remaining;
  if (reset) rate_.reset = *reset;
}

// Returns a copy, so callers can go through it without holding the lock.
std::vector<TwitterUser> Twitter::users() const {
  std::lock_guard lock(users_mutex_);
  return users_.items();
}

void Twitter::remember_users(const std::vector<TwitterUser>& pairs) {
  std::lock_guard lock(users_mutex_);
  for (const auto& pair : pairs) users_.merge(pair);
}

// Reads the consumer key from the host and the other three keys from the first path items; later
// items, the user part and `to` all name targets.
Result<TwitterService> parse_twitter_url(const ParsedUrl& url) {
  const auto fail = [](std::string_view text) {
    return std::unexpected(NotifyError::config(twitter_details.name, std::string(text)));
  };
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  // Gives an empty string past the end, so a URL that is too short fails the key check below under
  // the name of the missing key.
  const auto item = [&](std::size_t i) { return i < items.size() ? items[i] : std::string(); };

  // An explicit mode wins over the one implied by the scheme.
  std::optional<std::string> mode_text = arg_decoded(twitter_details, url, "mode");
  if (!mode_text && url.schema.starts_with("tweet")) mode_text = "tweet";

  std::vector<std::string> targets;
  if (url.user && !url.user->empty()) targets.push_back(*url.user);
  for (std::size_t i = 3; i < items.size(); ++i) targets.push_back(items[i]);
  for (auto& to : unique_items_of_text(query_value(url, "to"))) targets.push_back(std::move(to));

  const auto batch = query_value(url, "batch");

  auto t = std::make_shared<Twitter>();
  constexpr std::string_view kAnyKey = R"(\s*[^\s]+)";
  const std::pair<std::string, std::string_view> keys[] = {
      {percent_decode(url.host), "Consumer Key"},
      {item(0), "Consumer Secret"},
      {item(1), "Access Key"},
      {item(2), "Access Secret"},
  };
  // Runs parallel to `keys`: both lists must stay in the same order, or a key would land in the
  // wrong field.
  Secret* slots[] = {&t->ckey, &t->csecret, &t->akey, &t->asecret};
  for (std::size_t i = 0; i < 4; ++i) {
    auto checked = regex_check(keys[i].first, kAnyKey, "i");
    if (!checked) return fail(fmt::format("an invalid Twitter {} was specified", keys[i].second));
    *slots[i] = std::move(*checked);
  }

  if (mode_text) {
    const std::string mode = utf8::to_ascii_lower(trim_text(*mode_text));
    // Any beginning of a mode name will do: "d" selects direct messages, "tw" tweets. Blank text
    // matches neither and is an error, which is why emptiness is tested first.
    if (!mode.empty() && std::string_view("dm").starts_with(mode))
      t->mode = TwitterMode::Dm;
    else if (!mode.empty() && std::string_view("tweet").starts_with(mode))
      t->mode = TwitterMode::Tweet;
    else
      return fail("the Twitter message mode specified is invalid");
  }
  t->batch = batch ? text_to_bool(*batch, false) : true;

  std::vector<std::string> valid;
  bool dropped = false;
  for (const auto& target : targets) {
    if (const auto m = twitter::user_pattern().match_at(target)) {
      valid.emplace_back(*m->named("user"));
    } else {
      dropped = true;
      log::warn(twitter::kLogTarget, "Twitter: dropped invalid user");
      warning_push("Twitter: dropped invalid user");
    }
  }
  // If names were given but none was valid, the targets stay unset and build_plan refuses to send.
  // An empty list would instead mean the own account, and a message meant for others would go
  // there.
  if (!(dropped && valid.empty())) t->targets = std::move(valid);
  t->cache = arg_flag(twitter_details, url, "cache");
  return TwitterService(std::move(t));
}

// Rate, own account and users are read one after another, each as a copy, so they may stem from
// slightly different moments while a send is running.
std::string TwitterService::debug() const {
  const Twitter& t = *twitter;
  const auto rate = t.rate();
  const auto me = t.whoami();
  std::string users = "[";
  // The text starts out as "[", so a length above 1 means that an entry is already there and a
  // comma is due.
  for (const auto& user : t.users())
    users += (users.size() > 1 ? ", " : "") + twitter::debug_user(user);
  DebugStruct out("Twitter");
  out.field("ckey", t.ckey)
      .field("csecret", t.csecret)
      .field("akey", t.akey)
      .field("asecret", t.asecret)
      .raw("targets", t.targets ? "Some(" + debug_list(*t.targets) + ")" : std::string("None"))
      .raw("mode", t.mode == TwitterMode::Dm ? "Dm" : "Tweet")
      .field("batch", t.batch)
      .raw("ratelimit", fmt::format("({}, {})", rate.remaining, rate.reset))
      .field("cache", t.cache)
      .raw("whoami", me ? "Some(" + twitter::debug_user(*me) + ")" : std::string("None"))
      .raw("users", users + "]");
  return out.finish();
}

// The limit depends on the mode of this service, which the fixed table cannot express: 280 for a
// tweet, 10000 for a direct message.
std::optional<MessageLimits> TwitterService::limits_override(std::string_view, std::string_view,
                                                             BodyFormat, const SendContext&) const {
  return MessageLimits{0, twitter->mode == TwitterMode::Tweet ? 280u : 10000u, 0};
}

PlanStep TwitterService::build_plan(const PreparedMessage& message,
                                    const SendContext& context) const {
  // Unset differs from empty: it means that every given name was invalid, and this applies in
  // tweet mode as well.
  if (!twitter->targets)
    return PlanStep::failed(NotifyError::invalid_message("no valid Twitter targets to notify"));
  std::deque<twitter::Upload> uploads;
  // Attachments that are not images are passed over without an error. The type is lowered only for
  // the test, and the original spelling goes along.
  for (const auto& attachment : message.attachments)
    if (utf8::to_ascii_lower(attachment.mime).starts_with("image/"))
      uploads.push_back({attachment.name, attachment.mime, attachment.data});
  auto send = std::make_shared<const twitter::Send>(
      twitter::Send{twitter, message.body, context.asset.app_id, context.env});
  return twitter::twitter_next_step(std::move(send), std::move(uploads), {});
}

}  // namespace tidewing::services
