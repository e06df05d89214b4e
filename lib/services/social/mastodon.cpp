/*
 * Turns a mastodon or toot URL into a configuration and each prepared message into a chain of plan
 * steps. parse_mastodon_url fills the config; build_plan copies what it needs from the message
 * into a shared Send, which the reply callbacks keep alive. From there control runs through an
 * optional account lookup, after_account, next_upload once per file, and finally post_statuses.
 * The order matters: mentions need the account name, and statuses need the media ids the uploads
 * return. The config is shared between the service and its Sends, so the rate-limit state and the
 * learned account name carry over to later messages.
 */
#include "services/social/mastodon.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/dialect.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace mastodon {

constexpr std::string_view kSchemes[] = {"mastodon", "toot", "mastodons", "toots"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}@{host}",
    "{schema}://{token}@{host}:{port}",
    "{schema}://{token}@{host}/{targets}",
    "{schema}://{token}@{host}:{port}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_user"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTokenSets[] = {"token"};
// The order is significant, because parse_mastodon_url takes the first entry that starts with the
// given text: "d" means default, not direct, and "p" means private, not public.
constexpr std::string_view kVisibilities[] = {"default", "direct", "private", "unlisted", "public"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroup),
    {.key = "token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
};
// The default listed for visibility applies to the mastodon schemes; parse_mastodon_url uses
// "public" for toot and toots when the URL names none.
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "key", .name = "Idempotency-Key", .type = ArgType::String},
    {.key = "language", .name = "Language Code", .type = ArgType::String},
    {.key = "ping", .name = "Ping Users/Tags", .type = ArgType::List, .delim = ", "},
    {.key = "sensitive",
     .name = "Sensitive Attachments",
     .type = ArgType::Bool,
     .default_value = "no"},
    {.key = "spoiler", .name = "Spoiler Text", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "token", .type = ArgType::String, .secret = true, .sets = kTokenSets},
    {.key = "visibility",
     .name = "Visibility",
     .type = ArgType::Choice,
     .default_value = "default",
     .values = kVisibilities,
     .inferred = true},
};
constexpr std::size_t kStatusLimit = 500;

// Group 1 is the name without its "@", so user_target can put exactly one back: both "bob" and "
// @bob" end up as "@bob". A host part such as "bob@host" stays in the group.
const Regex& user_target_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*@?([A-Z0-9_]+(?:@[A-Z0-9_.-]+)?)\n?$)");
  return re;
}
// The repetition also admits a lone "#", which is why mastodon_valid_hashtag checks the length as
// well.
const Regex& valid_hashtag_pattern() {
  static const Regex re = Regex::fixed(R"(^#(?!_)[\p{L}\p{N}_]*+$)");
  return re;
}
const Regex& has_letter_pattern() {
  static const Regex re = Regex::fixed(R"(\p{L})");
  return re;
}
// Anchored at an "@" / "#" found by the scanners.
const Regex& mention_at_pattern() {
  // The lookbehind keeps the "@b" in "a@b" from counting as a mention, and the lookahead demands
  // the end of the text, a space or one of the listed punctuation marks. Both read one character
  // beyond the item, so the window scan passes in has to contain those neighbours.
  static const Regex re = Regex::fixed(
      R"((?<![\p{L}\p{N}_@])@[A-Za-z0-9_]+(?:@[A-Za-z0-9._-]+)?(?=$|[\s,.&()\[\]<>]))");
  return re;
}
const Regex& hashtag_at_pattern() {
  // The possessive "++" forbids giving characters back. With a plain "+", "#tag%" would match as
  // "#ta", since the "g" that follows satisfies the lookahead; as written it matches nothing.
  static const Regex re = Regex::fixed(R"((?<![\p{L}\p{N}_#%])#(?!_)[\p{L}\p{N}_]++(?![#%]))");
  return re;
}
const Regex& media_batchable() {
  // Types that may share a status with further files; post_statuses closes the batch after
  // anything else.
  static const Regex re = Regex::fixed(R"((?i)^image/(png|jpe?g))");
  return re;
}

// Taking an unsigned char turns bytes above 127 into positive values; std::isalnum is undefined
// for negative ones other than EOF.
bool ascii_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

// The end of the UTF-8 character that starts at `i`.
std::size_t char_end(std::string_view text, std::size_t i) {
  if (i >= text.size()) return text.size();
  // Steps over the lead byte, then over continuation bytes (those of the form 10xxxxxx), so a
  // two-byte character at 4 gives 6.
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// How far a mention starting at `start` can reach: the user part, an optional "@" and host,
// and the one character after them.
std::size_t mention_reach(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  while (i < text.size() && ascii_word(text[i])) ++i;
  if (i < text.size() && text[i] == '@') {
    ++i;
    while (i < text.size() && (ascii_word(text[i]) || text[i] == '.' || text[i] == '-')) ++i;
  }
  // The extra character is for the pattern's lookahead. It is taken whole so that the window does
  // not end inside a UTF-8 sequence.
  return char_end(text, i);
}

// How far a hashtag can reach: up to the first ASCII character that is no tag character (any
// other character might be a letter), and that character.
std::size_t hashtag_reach(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) >= 0x80 || ascii_word(text[i])))
    ++i;
  return char_end(text, i);
}

// Every match of an anchored pattern at the positions of `mark`. Each match runs over a window
// of the text (the character before the mark, up to the farthest the item can reach), so the
// scan stays linear in the text: the pattern library checks the whole subject on every call.
std::vector<std::string> scan(std::string_view text, char mark, const Regex& at,
                              std::size_t (*reach)(std::string_view, std::size_t)) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* found = std::memchr(text.data() + pos, mark, text.size() - pos);
    if (!found) break;
    const std::size_t start = static_cast<const char*>(found) - text.data();
    // Moves back by one whole UTF-8 character so the pattern's lookbehind sees the real neighbour
    // of the mark instead of the start of the subject.
    std::size_t begin = start;
    if (begin > 0) {
      --begin;
      while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    }
    // Offsets from the match are relative to this window. In "hi @bob ok" the mark is at 3, begin
    // is 2 and the reach is 8, so the window is " @bob ". The match starts at 1 and ends at 5,
    // which yields "@bob" and resumes the scan at 2 + 5 = 7.
    const std::string_view window = text.substr(begin, reach(text, start) - begin);
    if (const auto end = at.match_end_at(window, start - begin)) {
      out.emplace_back(window.substr(start - begin, *end - (start - begin)));
      pos = begin + *end;
    } else {
      // Only the mark itself is skipped after a failed match, so another mark inside the rejected
      // stretch still gets its own try.
      pos = start + 1;
    }
  }
  return out;
}

std::string lower(std::string_view text) { return unicode_lower(text); }

// "@name" for a user target, else none.
std::optional<std::string> user_target(std::string_view text) {
  const auto m = user_target_pattern().match_at(text);
  if (!m) return std::nullopt;
  return "@" + std::string(m->group(1));
}

// Stricter than the URL targets: a name needs its "@" here, because a bare word goes to the
// hashtag test and is dropped, while user_target alone would accept it.
std::optional<std::string> ping_item(std::string_view text) {
  if (text.starts_with('@')) return user_target(text);
  if (mastodon_valid_hashtag(text)) return std::string(text);
  return std::nullopt;
}

// Builds the text appended after the body, each item with a leading space, from targets, hashtags
// and pings in that order. Items whose lower-cased form is already in seen are left out, and new
// ones are added to it, so the caller decides what counts as already written. With an empty seen,
// target "@Bob" and pings "@bob" and "#News" give " @Bob #News": the first spelling wins.
std::string tag_suffix(const MastodonConfig& config, std::unordered_set<std::string>& seen) {
  std::string joined;
  for (const auto* list : {&config.targets, &config.hashtags, &config.ping})
    for (const auto& item : *list) joined += (joined.empty() ? "" : " ") + item;
  std::string suffix;
  for (const auto& piece : split_plain(joined)) {
    const auto item = ping_item(piece);
    if (item && seen.insert(lower(*item)).second) suffix += " " + *item;
  }
  return suffix;
}

// What every step of one message carries along.
struct Send {
  // The service's own config, not a copy: the rate-limit state and the account name learned while
  // sending must reach later messages.
  std::shared_ptr<MastodonConfig> config;
  EnvHandle env;
  std::string user_agent;
  std::string body;
  BodyFormat format = BodyFormat::Text;
  struct Upload {
    std::string name, mime;
    SharedBytes bytes;
  };
  std::vector<Upload> uploads;
  // Index of the file to send next; next_upload advances it while building the step, and reaching
  // the size of uploads ends the upload phase.
  std::size_t next_upload = 0;
  std::vector<std::pair<json, std::string>> media;  // (id, MIME type)
  std::vector<std::string> mentions;
};
using SendHandle = std::shared_ptr<Send>;

// The path must begin with "/", as api_url ends with the host or port.
OutgoingRequest mastodon_request(const MastodonConfig& config, HttpMethod method,
                                 std::string_view path, std::string_view user_agent) {
  OutgoingRequest request = new_request(method, config.api_url + std::string(path));
  request = append_header(std::move(request), "User-Agent", user_agent);
  return append_header(std::move(request), "Authorization", "Bearer " + config.token.expose());
}

// A 200-202 reply updates the rate-limit state and goes on as JSON; any other is its error.
Result<json> mastodon_reply(const Send& send, Result<HttpResponse> sent) {
  static constexpr std::uint16_t kAccepted[] = {200, 201, 202};
  if (auto ok = check_status(sent, kAccepted); !ok) return std::unexpected(ok.error());
  rate_limit_update(*send.config->rate, *sent, *send.env);
  auto body = response_json(*sent);
  // A reply without readable JSON becomes an empty object instead of an error. A posted status
  // still counts as done, whereas the account lookup then fails because it finds no username.
  return body ? std::move(*body) : json::object();
}

// The request behind the rate-limit wait the state asks for as the step is built.
PlanStep paced(const SendHandle& send, OutgoingRequest request,
               std::move_only_function<PlanStep(Result<json>)> next) {
  // The callback holds the Send handle, which keeps the state alive until the reply arrives, and
  // converts the HTTP result before next sees it. Callers therefore deal only with JSON or an
  // error.
  PlanStep step = PlanStep::request(
      std::move(request), [send, next = std::move(next)](Result<HttpResponse> sent) mutable {
        return next(mastodon_reply(*send, std::move(sent)));
      });
  return rate_limited_step(*send->config->rate, *send->env, std::move(step));
}

PlanStep post_statuses(const SendHandle& send) {
  const MastodonConfig& config = *send->config;
  json base = {{"status", mastodon_status_text(config, send->body, send->format, send->mentions)},
               {"sensitive", config.sensitive}};
  // Leaving the member out lets the account's own posting preference decide.
  if (config.visibility != "default") base["visibility"] = config.visibility;
  if (config.spoiler) base["spoiler_text"] = *config.spoiler;
  if (config.key) base["Idempotency-Key"] = *config.key;
  if (config.language) base["language"] = *config.language;

  std::vector<json> statuses;
  if (send->media.empty()) {
    statuses.push_back(base);
  } else {
    // Mastodon takes at most four media per status. With batching off, each file gets a status of
    // its own.
    const std::size_t limit = config.batch ? 4 : 1;
    std::vector<std::vector<json>> batches(1);
    for (const auto& [id, mime] : send->media) {
      // The file joins the open batch first, and only then is the batch closed if it is full or
      // the type may not be followed by others. Five PNG files with batching on give one batch of
      // four and one of one.
      batches.back().push_back(id);
      if (!media_batchable().match_at(mime) || batches.back().size() == limit)
        batches.emplace_back();
    }
    // Closing a batch opens the next at once, so a list that ends on a closed batch, such as
    // exactly four PNG files, leaves an empty one that would otherwise become a status without
    // media.
    if (batches.back().empty()) batches.pop_back();
    for (std::size_t i = 0; i < batches.size(); ++i) {
      json status = base;
      status["media_ids"] = batches[i];
      // The message text goes only into the first status; the others carry a counter such as
      // "2/3". With an empty body the first carries one too, so a single batch reads "1/1".
      if (i > 0 || send->body.empty()) {
        status["status"] = fmt::format("{}/{}", i + 1, batches.size());
        status["sensitive"] = false;
        // Each part needs a key of its own, or the instance would take it for a repeat of the
        // first post. Key "abc" with a body and three batches gives "abc", "abc-part1" and
        // "abc-part2".
        if (config.key) status["Idempotency-Key"] = fmt::format("{}-part{}", *config.key, i);
      }
      statuses.push_back(std::move(status));
    }
  }
  std::vector<PlanStep> steps;
  for (const auto& status : statuses) {
    OutgoingRequest request =
        mastodon_request(config, HttpMethod::Post, "/api/v1/statuses", send->user_agent);
    request = append_header(std::move(request), "Content-Type", "application/json");
    // The instance reads idempotency from the header; the body member alone would let a
    // retried post appear twice.
    if (const auto key = status.find("Idempotency-Key"); key != status.end())
      request = append_header(std::move(request), "Idempotency-Key", key->get<std::string>());
    request = json_value_body(std::move(request), status);
    PlanStep step = paced(send, std::move(request), [send](Result<json> reply) {
      return reply ? PlanStep::done() : PlanStep::failed(std::move(reply.error()));
    });
    steps.push_back(send->media.empty() ? std::move(step) : label_step(std::move(step), "post"));
  }
  return PlanStep::sequence(std::move(steps));
}

// Sends one file and continues from its reply, so uploads run strictly one after another and media
// keeps the order of the attachments. Each step is built only after the previous reply has updated
// the rate-limit state, so its wait reflects that reply. When no file is left, or there was none,
// it goes on to the statuses.
PlanStep next_upload(SendHandle send) {
  if (send->next_upload >= send->uploads.size()) return post_statuses(send);
  // The index moves on before the request is built, so the callback's call to next_upload finds
  // the following file. The reference stays valid because uploads is not changed after build_plan.
  const Send::Upload& upload = send->uploads[send->next_upload++];
  OutgoingRequest request =
      mastodon_request(*send->config, HttpMethod::Post, "/api/v1/media", send->user_agent);
  MultipartForm form;
  form.boundary = send->env->random_text(8);  // 16 hexadecimal characters
  form = add_form_part(std::move(form), "description", std::nullopt, std::nullopt, upload.name);
  form = add_form_part(std::move(form), "file", std::string_view(upload.name),
                       "application/octet-stream", upload.bytes);
  request = multipart_body(std::move(request), std::move(form));
  PlanStep step =
      paced(send, std::move(request), [send, mime = upload.mime](Result<json> reply) -> PlanStep {
        if (!reply) return PlanStep::failed(std::move(reply.error()));
        // The id is kept as the JSON value it arrived as, because it goes back unchanged in
        // media_ids. A reply without a usable id adds nothing, and the chain moves on to the next
        // file.
        if (reply->is_object() && reply->contains("id") && json_truthy((*reply)["id"]))
          send->media.emplace_back((*reply)["id"], mime);
        return next_upload(send);
      });
  return label_step(std::move(step), "upload");
}

// The targets not already mentioned in the body (consecutive repeats dropped), then the account
// itself when known and not yet there.
std::vector<std::string> direct_mentions(const MastodonConfig& config, std::string_view body) {
  // A body of "hi @ann" with targets "@ann" and "@bob" and known account "@me" gives "@bob",
  // "@me". These comparisons are case-sensitive, unlike the lower-cased ones in
  // mastodon_status_text.
  const auto in_body = mastodon_mentions(body);
  const auto present = [&](const std::string& m) {
    return std::find(in_body.begin(), in_body.end(), m) != in_body.end();
  };
  std::vector<std::string> out;
  for (const auto& target : config.targets)
    if (!present(target) && (out.empty() || out.back() != target)) out.push_back(target);
  if (const auto me = config.whoami();
      me && !present(*me) && std::find(out.begin(), out.end(), *me) == out.end())
    out.push_back(*me);
  return out;
}

PlanStep after_account(SendHandle send) {
  // Must run after any account lookup, since direct_mentions reads whoami, and before
  // post_statuses, which reads mentions. For other visibilities mentions stays empty and the
  // targets appear in the suffix behind the body.
  if (send->config->visibility == "direct")
    send->mentions = direct_mentions(*send->config, send->body);
  return next_upload(std::move(send));
}

}  // namespace mastodon

// The body length here is the general limit and must stay equal to kStatusLimit, from which
// limits_override subtracts the suffix of the configured service.
constinit const ServiceDetails mastodon_details = {
    .id = "mastodon",
    .name = "Mastodon",
    .schemes = mastodon::kSchemes,
    .service_url = "https://joinmastodon.org/",
    .constructor = construct_service<Mastodon, parse_mastodon_url>,
    .formats = mastodon::kFormats,
    .templates = mastodon::kTemplates,
    .tokens = mastodon::kTokens,
    .params = mastodon::kParams,
    .title_maxlen = 0,
    .body_maxlen = 500,
    .attachments = true,
};

bool mastodon_valid_hashtag(std::string_view text) {
  if (!mastodon::valid_hashtag_pattern().match_at(text) || text.size() < 2) return false;
  // Not all digits: at least one letter among the characters other than "_".
  return mastodon::has_letter_pattern().search(text);
}

std::vector<std::string> mastodon_mentions(std::string_view text) {
  return mastodon::scan(text, '@', mastodon::mention_at_pattern(), mastodon::mention_reach);
}

// The scan pattern also finds tags made only of digits, such as "#42"; the second check removes
// them. Repeats are kept, and mastodon_status_text drops them.
std::vector<std::string> mastodon_hashtags(std::string_view text) {
  std::vector<std::string> out;
  for (auto& tag :
       mastodon::scan(text, '#', mastodon::hashtag_at_pattern(), mastodon::hashtag_reach))
    if (mastodon_valid_hashtag(tag)) out.push_back(std::move(tag));
  return out;
}

std::string mastodon_status_text(const MastodonConfig& config, std::string_view body,
                                 BodyFormat format, const std::vector<std::string>& mentions) {
  std::unordered_set<std::string> seen;
  // Mentions that go in front are marked as seen first, so neither the items found in the body nor
  // the configured ones repeat them at the end.
  for (const auto& m : mentions) seen.insert(mastodon::lower(m));
  std::string found;
  if (format == BodyFormat::Text || format == BodyFormat::Markdown) {
    // The scan matters for plain text too, although what it finds is appended only for Markdown:
    // it fills seen, so the suffix skips what the body already says. For the text body "hi @bob
    // #x" with target "@Bob" and hashtags "#x" and "#y", the result is "hi @bob #x #y".
    std::string found_mentions, found_tags;
    for (const auto& m : mastodon_mentions(body))
      if (seen.insert(mastodon::lower(m)).second) found_mentions += " " + m;
    for (const auto& t : mastodon_hashtags(body))
      if (seen.insert(mastodon::lower(t)).second) found_tags += " " + t;
    if (format == BodyFormat::Markdown) found = found_mentions + found_tags;
  }
  if (!config.targets.empty() || !config.hashtags.empty() || !config.ping.empty())
    found += mastodon::tag_suffix(config, seen);
  std::string text;
  for (const auto& m : mentions) text += m + " ";
  text += body;
  text += found;
  return text;
}

Result<Mastodon> parse_mastodon_url(const ParsedUrl& url) {
  const auto fail = [](std::string_view text) {
    return std::unexpected(NotifyError::config(mastodon_details.name, std::string(text)));
  };
  if (auto checked = host_port_check(url, mastodon_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Mastodon service;
  MastodonConfig& config = *service.config;

  // The token argument wins. The user part of the URL stands in only when there is no password, so
  // a user:password pair without a token argument is refused below.
  std::optional<std::string> token = arg_decoded(mastodon_details, url, "token");
  if (!token && (!url.password || url.password->empty()) && url.user)
    token = percent_decode(*url.user);
  const std::string trimmed = token ? std::string(trim_text(*token)) : std::string();
  if (trimmed.empty()) return fail("an invalid Mastodon Access Token was specified");
  config.token = Secret(trimmed);

  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"))
    for (auto& item : split_plain(*to)) targets.push_back(std::move(item));

  const auto visibility = query_value(url, "visibility");
  const std::string wanted =
      visibility ? utf8::to_ascii_lower(trim_text(percent_decode(*visibility)))
                 : std::string(url.schema.starts_with("toot") ? "public" : "default");
  // Accepts shortened names, so "unl" gives unlisted, and an empty text matches the first entry,
  // default. A text that no choice starts with leaves visibility empty, which is the error tested
  // after the loop.
  for (std::string_view choice : mastodon::kVisibilities)
    if (choice.starts_with(wanted)) {
      config.visibility = std::string(choice);
      break;
    }
  if (config.visibility.empty()) return fail("the Mastodon visibility specified is invalid");

  config.api_url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) config.api_url += fmt::format(":{}", *url.port);

  bool invalid = false;
  std::unordered_set<std::string> tags_seen;
  // The user test comes first and also takes bare names, so "bob" becomes "@bob"; a "#" cannot
  // match it and falls through to the hashtag test. Repeated users stay in the list, while
  // hashtags are reduced to their first spelling.
  for (const auto& target : targets) {
    if (auto user = mastodon::user_target(target)) {
      config.targets.push_back(std::move(*user));
    } else if (mastodon_valid_hashtag(target)) {
      if (tags_seen.insert(mastodon::lower(target)).second) config.hashtags.push_back(target);
    } else {
      invalid = true;
    }
  }
  // Invalid targets are fatal only when no valid one remains. A URL without any targets is fine
  // and posts without mentions.
  if (invalid && config.targets.empty() && config.hashtags.empty())
    return fail("no Mastodon targets to notify");

  // Items that are neither "@user" nor a valid hashtag are dropped without an error, unlike a
  // target list with nothing usable in it.
  if (const auto ping = query_value(url, "ping")) {
    std::unordered_set<std::string> seen;
    for (const auto& piece : split_plain(percent_decode(*ping)))
      if (auto item = mastodon::ping_item(piece);
          item && seen.insert(mastodon::lower(*item)).second)
        config.ping.push_back(*item);
  }
  config.batch = arg_flag(mastodon_details, url, "batch");
  config.sensitive = arg_flag(mastodon_details, url, "sensitive");
  config.spoiler = arg_decoded(mastodon_details, url, "spoiler");
  config.key = arg_decoded(mastodon_details, url, "key");
  config.language = arg_decoded(mastodon_details, url, "language");
  // Created once per parsed URL and kept in the shared config, so copies of the service and all
  // their messages are paced by the same state.
  config.rate = rate_limit_new(ResetForm::Rfc3339, std::chrono::milliseconds(500));
  return service;
}

std::string Mastodon::debug() const {
  const MastodonConfig& c = *config;
  DebugStruct out("Config");
  out.field("api_url", c.api_url)
      .field("token", c.token)
      .field("visibility", c.visibility)
      .field("batch", c.batch)
      .field("sensitive", c.sensitive)
      .field("spoiler", c.spoiler)
      .field("key", c.key)
      .field("language", c.language)
      .raw("targets", debug_list(c.targets))
      .raw("hashtags", debug_list(c.hashtags))
      .raw("ping", debug_list(c.ping))
      .raw("rate", c.rate->debug())
      .field("whoami", c.whoami());
  return "Mastodon(" + out.finish() + ")";
}

std::optional<MessageLimits> Mastodon::limits_override(std::string_view, std::string_view,
                                                       BodyFormat, const SendContext&) const {
  // The empty set means nothing is skipped as already present in the body, so the full suffix is
  // reserved. Target "@bob" and hashtag "#news" add " @bob #news", 11 characters, and leave 489
  // for the body. A suffix of 500 or more gives 0, since the unsigned subtraction would wrap
  // around.
  std::unordered_set<std::string> seen;
  const std::size_t suffix = utf8::count(mastodon::tag_suffix(*config, seen));
  return MessageLimits{
      0,
      static_cast<unsigned>(suffix >= mastodon::kStatusLimit ? 0 : mastodon::kStatusLimit - suffix),
      0};
}

std::optional<std::string> Mastodon::dialect_convert(std::string_view body,
                                                     BodyFormat format) const {
  if (format != BodyFormat::Markdown) return std::nullopt;
  return dialect_render(body, kMastodonDialect);
}

PlanStep Mastodon::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Shared because the callbacks run after this call has returned.
  auto send = std::make_shared<mastodon::Send>();
  send->config = config;
  send->env = context.env;
  send->user_agent = context.asset.app_id;
  send->body = message.body;
  send->format = message.body_format;
  for (const auto& a : message.attachments) {
    // Lower-cased only for the prefix tests; the upload keeps the type as given, and
    // media_batchable ignores case. Attachments other than images, video and audio are not sent.
    const std::string mime = utf8::to_ascii_lower(a.mime);
    if (mime.starts_with("image/") || mime.starts_with("video/") || mime.starts_with("audio/"))
      send->uploads.push_back({a.name, a.mime, a.data});
  }
  // The lookup is needed only for a direct message with no targets, which is then addressed to the
  // account itself. Once the name is known, later messages skip the request.
  if (config->visibility != "direct" || !config->targets.empty() || config->whoami())
    return mastodon::after_account(send);

  OutgoingRequest request = mastodon::mastodon_request(
      *config, HttpMethod::Get, "/api/v1/accounts/verify_credentials", send->user_agent);
  request = set_body(std::move(request), std::string("null"), "application/json");
  PlanStep step = mastodon::paced(send, std::move(request), [send](Result<json> reply) -> PlanStep {
    if (!reply) return PlanStep::failed(std::move(reply.error()));
    const json& r = *reply;
    // The checks must come before the reads: on a const json, operator[] with an absent key is
    // undefined behaviour.
    if (!r.is_object() || !r.contains("username") || !r["username"].is_string() ||
        !r.contains("id"))
      return PlanStep::failed(NotifyError::service("could not look up the Mastodon account"));
    // Stored before after_account runs, because direct_mentions picks the name up from the config.
    send->config->set_whoami("@" + r["username"].get<std::string>());
    return mastodon::after_account(send);
  });
  return label_step(std::move(step), "account lookup");
}

}  // namespace tidewing::services
