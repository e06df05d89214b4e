/*
 * Turns a message and its style options into webhook payloads and sends them one after another.
 * build_discord_posts makes the text payloads and a separate payload for attachments;
 * build_discord_request sends the first post of a queue, and its reply handler calls it again with
 * the rest, so order is kept and a failure ends the chain. The rate state read from reply headers
 * travels along by value and decides whether the next post waits. The mention and shortcode
 * functions work on text alone and share no state.
 */
#include "services/common/discord.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/sections.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/engine.hpp"
#include "core/prepared.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace common_discord {

const Regex& mention_pattern() {
  // The id form is tried before the name form, so "<@&12>" is role 12, "@12" is user 12 and
  // "@here" is the name "here".
  static const Regex re = Regex::fixed(R"((?i)\s*(?:<?@(&?)([0-9]+)>?|@([a-z0-9]+)))");
  return re;
}

void push_new(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

// The length in bytes of the UTF-8 character at `pos` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The cap covers a character cut off at the end of the text, so adding the result to `pos`
  // cannot pass the end.
  return std::min(n, text.size() - pos);
}

bool white_space_at(std::string_view text, std::size_t pos, std::size_t* len) {
  *len = 1;
  return unicode_space_at(text, pos, len);
}

// Capital letters are not in the set, so ":Smile:" does not count as a shortcode.
bool shortcode_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '_';
}

// The runs of backticks of a text, and for each run the longest run that follows it, so that
// the search for a closing run never walks the rest of the text again.
struct BacktickRuns {
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // (start, length)
  // For runs of lengths 1, 2 and 3 in that order this holds 3, 3 and 0.
  std::vector<std::size_t> longest_after;                 // over runs[i+1..]

  explicit BacktickRuns(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      if (text[pos] != '`') {
        ++pos;
        continue;
      }
      const std::size_t start = pos;
      while (pos < text.size() && text[pos] == '`') ++pos;
      runs.emplace_back(start, pos - start);
    }
    longest_after.assign(runs.size(), 0);
    // Filled from the back, each entry building on the one after it. The last run keeps 0, and
    // with no run or a single one the loop does not start.
    for (std::size_t i = runs.size(); i-- > 1;)
      longest_after[i - 1] = std::max(longest_after[i], runs[i].second);
  }
};

}  // namespace common_discord

std::vector<DiscordMention> iter_discord_mentions(std::string_view text) {
  std::vector<DiscordMention> out;
  for (const auto& m : common_discord::mention_pattern().find_all(text)) {
    DiscordMention mention;
    // In the id form group 1 takes part even without a '&', as an empty text, so it must also be
    // non-empty to mean a role.
    mention.role = m.matched(1) && !m.group(1).empty();
    if (m.matched(2)) mention.id = std::string(m.group(2));
    if (m.matched(3)) mention.value = std::string(m.group(3));
    out.push_back(std::move(mention));
  }
  return out;
}

json build_discord_mentions(std::span<const std::string> texts) {
  // Shared by all the texts, so a mention that occurs in several of them is listed once, where it
  // was first seen.
  std::vector<std::string> names, roles, users;
  for (const auto& text : texts) {
    if (text.find('@') == std::string::npos) continue;  // every mention form has one
    for (const auto& mention : iter_discord_mentions(text)) {
      if (!mention.value.empty())
        common_discord::push_new(names, mention.value);
      else if (mention.role)
        common_discord::push_new(roles, mention.id);
      else
        common_discord::push_new(users, mention.id);
    }
  }
  // An empty object lets the caller merge the result without a special case.
  if (names.empty() && roles.empty() && users.empty()) return json::object();
  // For "<@5> @here <@&7>" the line ends in " @here <@&7> <@5>": names first, then roles, then
  // users, whatever their order in the text.
  std::string line = "\xF0\x9F\x91\x89";  // the pointing hand
  for (const auto& name : names) line += " @" + name;
  for (const auto& role : roles) line += " <@&" + role + ">";
  for (const auto& user : users) line += " <@" + user + ">";
  return json{{"allow_mentions", {{"parse", names}, {"roles", roles}, {"users", users}}},
              {"content", std::move(line)}};
}

std::vector<std::string> discord_ping_list(const ServiceDetails& details, const ParsedUrl& url) {
  const auto ping = arg_decoded(details, url, "ping");
  if (!ping) return {};
  return unique_items_of_text(*ping);
}

DiscordStyleOptions read_discord_style_options(const ServiceDetails& details,
                                               const ParsedUrl& url) {
  DiscordStyleOptions options;
  options.tts = arg_flag_or_false(details, url, "tts");
  options.avatar = arg_flag_or_false(details, url, "avatar");
  options.footer = arg_flag_or_false(details, url, "footer");
  options.footer_logo = arg_flag_or_false(details, url, "footer_logo");
  options.include_image = arg_flag_or_false(details, url, "image");
  options.fields = arg_flag_or_false(details, url, "fields");
  options.avatar_url = arg_decoded(details, url, "avatar_url");
  // The raw argument shows whether the key was given at all: "href=" sets href_given but leaves
  // href empty.
  if (const auto href = arg_raw(details, url, "href")) {
    options.href_given = true;
    options.href = non_empty_text(percent_decode(*href));
  }
  options.ping = discord_ping_list(details, url);
  return options;
}

// Appends to the caller's struct and returns it for chaining; `ping` and `href_given` are not
// written.
DebugStruct& discord_style_debug_fields(DebugStruct& out, const DiscordStyleOptions& options) {
  return out.field("tts", options.tts)
      .field("avatar", options.avatar)
      .field("footer", options.footer)
      .field("footer_logo", options.footer_logo)
      .field("include_image", options.include_image)
      .field("fields", options.fields)
      .field("avatar_url", options.avatar_url)
      .field("href", options.href);
}

std::string debug_text_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quote(items[i]);
  return out + "]";
}

// The pattern must define the groups "id", "token" and "params", and a match must set the first
// two, as they are read without a check.
std::optional<std::string> discord_style_native_url(const Regex& pattern, std::string_view schema,
                                                    std::string_view text) {
  const auto m = pattern.find(text);
  if (!m) return std::nullopt;
  // The slash after the token is written even when there are no params.
  return fmt::format("{}://{}/{}/{}", schema, *m->named("id"), *m->named("token"),
                     m->named("params").value_or(""));
}

// Folds an empty text into none, so later code need only ask whether a value is present.
std::optional<std::string> non_empty_text(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

json discord_base_payload(const DiscordStyleOptions& options,
                          const std::optional<std::string>& user, NotifyType type,
                          const Asset& asset) {
  // `wait` is the opposite of `tts`; build_discord_posts sets both anew for the attachment
  // payload.
  json base = {{"tts", options.tts}, {"wait", !options.tts}};
  if (options.avatar) {
    // A configured avatar_url goes before the asset's image for the notify type, and neither is
    // used while the avatar option is off.
    auto avatar = options.avatar_url ? options.avatar_url : asset_image_url(asset, type, 3);
    if (avatar) base["avatar_url"] = *avatar;
  }
  if (user) base["username"] = *user;
  return base;
}

// tts, avatar and avatar_url are not part of the layout; they reach the payload through
// discord_base_payload.
DiscordLayout discord_layout(const DiscordStyleOptions& options, bool embed, bool title_always) {
  DiscordLayout layout;
  layout.embed = embed;
  layout.title_always = title_always;
  layout.fields = options.fields;
  layout.footer = options.footer;
  layout.footer_logo = options.footer_logo;
  layout.include_image = options.include_image;
  layout.href = options.href;
  layout.ping = options.ping;
  return layout;
}

// Puts a backslash before a colon that opens a ":name:", in one pass from left to right. Escaped
// characters, code spans, "<...>" forms and links are copied unchanged, so "hi :smile: `:x:`"
// becomes "hi \:smile: `:x:`".
std::string escape_discord_shortcodes(std::string_view text) {
  const common_discord::BacktickRuns backticks(text);
  std::size_t run = 0;  // the run at or after the current position
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The backslash and the character after it are copied as a pair, so "\:smile:" gets no second
    // backslash. A backslash at the very end falls through to the plain copy below.
    if (c == '\\' && i + 1 < text.size()) {
      const std::size_t n = 1 + common_discord::char_length(text, i + 1);
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '`') {
      while (backticks.runs[run].first + backticks.runs[run].second <= i) ++run;
      const auto [start, length] = backticks.runs[run];
      // `i` can stand inside a run, after an escaped backtick or a code span that ended there, so
      // the run's full length would be too long.
      const std::size_t n = start + length - i;  // backticks from here to the end of the run
      // The longest k <= n with k backticks at or after i + k + 1: inside this run when
      // n >= 2k + 1, else in a later run at least k long.
      const std::size_t k = std::max(std::min(n, backticks.longest_after[run]), (n - 1) / 2);
      // A run of one or two backticks with no run after it gives k = 0 and opens no code span.
      // Three alone give k = 1: the first opens and the third closes.
      if (k >= 1) {
        std::size_t p = i + k + 1;
        if (n < 2 * k + 1) {
          // Here k exceeds (n - 1) / 2, so it came from longest_after; a later run of at least k
          // exists and the search stops inside the array.
          std::size_t later = run + 1;
          while (backticks.runs[later].second < k) ++later;
          p = backticks.runs[later].first;
        }
        out.append(text.substr(i, p + k - i));
        // The closing run may be longer than k; its remaining backticks are then looked at as a
        // possible new opening.
        i = p + k;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '<') {
      std::size_t j = i + 1, len = 1;
      while (j < text.size() && text[j] != '<' && text[j] != '>' &&
             !common_discord::white_space_at(text, j, &len))
        j += common_discord::char_length(text, j);
      // The form must close before any white space or another '<'. Otherwise only the '<' is
      // copied, and shortcodes after it are still found.
      if (j < text.size() && text[j] == '>') {
        out.append(text.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == 'h' || c == 'H') {
      const std::string_view rest = text.substr(i);
      std::size_t prefix = 0;
      if (utf8::istarts_with(rest, "https://"))
        prefix = 8;
      else if (utf8::istarts_with(rest, "http://"))
        prefix = 7;
      std::size_t len = 1;
      // A link needs at least one character after the schema that is not white space. It then runs
      // to the next white space, so colons inside it stay as they are.
      if (prefix != 0 && i + prefix < text.size() &&
          !common_discord::white_space_at(text, i + prefix, &len)) {
        std::size_t j = i + prefix;
        while (j < text.size() && !common_discord::white_space_at(text, j, &len))
          j += common_discord::char_length(text, j);
        out.append(text.substr(i, j - i));
        i = j;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ':') {
      std::size_t j = i + 1;
      while (j < text.size() && common_discord::shortcode_char(text[j])) ++j;
      // The closing colon is not consumed, as it may open the next shortcode: ":a:b:" becomes
      // "\:a\:b:". An empty name, as in "::", is left alone.
      if (j > i + 1 && j < text.size() && text[j] == ':') out.push_back('\\');
      out.push_back(c);
      ++i;
      continue;
    }
    // Copies a whole character, so a multi-byte one is never entered in the middle.
    const std::size_t n = common_discord::char_length(text, i);
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<json> build_discord_fields(std::span<const MarkdownSection> sections) {
  std::vector<json> fields;
  fields.reserve(sections.size());
  for (const auto& section : sections) {
    std::string_view text = section.body;
    // The cast is needed because isspace is undefined for negative char values, which non-ASCII
    // bytes can have.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
      text.remove_suffix(1);
    std::string value;
    if (text.empty()) {
      value = "```\n```";
    } else {
      // The ten extra bytes are the two fences, six before the text and four after it.
      value.reserve(text.size() + 10);
      value.append("```md\n").append(text).append("\n```");
    }
    json field = json::object();
    field["name"] = section.title;
    field["value"] = std::move(value);
    fields.push_back(std::move(field));
  }
  return fields;
}

DiscordPosts build_discord_posts(const DiscordLayout& layout, json base,
                                 const PreparedMessage& message, const Asset& asset,
                                 bool attachment_wait) {
  std::string pings;
  for (const auto& ping : layout.ping) pings += (pings.empty() ? "" : " ") + ping;
  std::vector<std::string> mention_texts;
  // With an embed, mentions found in the body are repeated in `content`. Without one the body
  // becomes the content itself, so only the configured pings are looked up.
  if (layout.embed) {
    mention_texts.push_back(pings.empty() ? message.body : message.body + pings);
  } else if (!pings.empty()) {
    mention_texts.push_back(pings);
  }
  const json mentions = build_discord_mentions(mention_texts);
  // Overwrites keys of the same name in the base; with no mention found nothing changes.
  for (const auto& [key, value] : mentions.items()) base[key] = value;

  DiscordPosts posts;
  json attachment;
  if (!message.body.empty() && layout.embed) {
    attachment = base;  // the base before the embed goes in
    std::optional<std::string> lead;
    std::vector<json> fields;
    if (layout.fields) {
      auto sections = split_markdown_sections(message.body);
      // Without sections `lead` stays empty, and the description below falls back to the whole
      // body.
      if (!sections.sections.empty()) {
        lead = std::move(sections.lead);
        fields = build_discord_fields(sections.sections);
      }
    }
    json embed = json::object();
    embed["author"] = {{"name", asset.app_id}, {"url", asset.app_url}};
    embed["description"] = lead ? std::move(*lead) : message.body;
    embed["color"] = asset_color_rgb(asset, message.notify_type);
    // With title_always an empty title is written too, instead of the key being left out.
    if (layout.title_always || !message.title.empty()) embed["title"] = message.title;
    if (layout.href) embed["url"] = *layout.href;
    if (layout.footer) {
      json footer = {{"text", asset.app_desc}};
      if (layout.footer_logo)
        if (auto logo = asset_logo_url(asset)) footer["icon_url"] = *logo;
      embed["footer"] = std::move(footer);
    }
    if (layout.include_image)
      if (auto image = asset_image_url(asset, message.notify_type, 3))
        embed["thumbnail"] = {{"url", *image}, {"height", 256}, {"width", 256}};
    // Ten fields a post; each field goes into exactly one post.
    const auto take = [&](std::size_t from) {
      // Fields are moved out, so each start index may be passed only once.
      json run = json::array();
      for (std::size_t i = from; i < std::min(fields.size(), from + 10); ++i)
        run.push_back(std::move(fields[i]));
      return run;
    };
    if (!fields.empty()) embed["fields"] = take(0);
    base["embeds"] = json::array();
    base["embeds"].push_back(std::move(embed));
    // 23 fields make three posts with 10, 10 and 3 of them; up to ten fields, or none, make one.
    if (fields.size() <= 10) {
      posts.text_posts.push_back(std::move(base));
    } else {
      // Copied rather than moved, because the later posts reuse this base with another set of
      // fields.
      posts.text_posts.push_back(base);
      // The description appears in the first post only; title, colour and the rest of the embed
      // are repeated.
      base["embeds"][0]["description"] = "";
      for (std::size_t from = 10; from < fields.size(); from += 10) {
        base["embeds"][0]["fields"] = take(from);
        posts.text_posts.push_back(base);
      }
    }
  } else {
    // With an empty body no text post is made, and the base goes into the attachment payload
    // alone, along with any mention line.
    if (!message.body.empty()) {
      std::string text =
          message.title.empty() ? message.body : message.title + "\r\n" + message.body;
      // The mention line merged in above must be read before `content` is overwritten.
      const auto content = base.find("content");
      if (content != base.end() && content->is_string()) text += content->get<std::string>();
      base["content"] = std::move(text);
      posts.text_posts.push_back(base);
    }
    attachment = std::move(base);
  }
  attachment["tts"] = false;
  attachment["wait"] = attachment_wait;
  // Erasing a key that is absent does nothing, so both branches can share these lines.
  attachment.erase("embeds");
  attachment.erase("allow_mentions");
  posts.attachment_payload = std::make_shared<json>(std::move(attachment));
  return posts;
}

OutgoingRequest discord_post_request(OutgoingRequest request, const DiscordPost& post,
                                     const Env& env) {
  // The replace handler keeps invalid UTF-8 in a message from making dump throw.
  const std::string text = post.payload->dump(-1, ' ', false, json::error_handler_t::replace);
  // Only a post without a file list is sent as plain JSON; otherwise the same JSON becomes the
  // "payload_json" part, ahead of the files.
  if (!post.files) {
    request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
    return set_body_bytes(std::move(request), make_shared_bytes(text));
  }
  MultipartForm form;
  form.boundary = env.random_text(16);
  form = add_form_part(std::move(form), "payload_json", std::nullopt, std::nullopt, text);
  for (std::size_t i = 0; i < post.files->size(); ++i) {
    const Attachment& file = (*post.files)[i];
    form = add_form_part(std::move(form), fmt::format("files[{}]", i), file.name, file.mime,
                         file.data);
  }
  return multipart_body(std::move(request), std::move(form));
}

namespace common_discord {

double now_seconds(const Env& env) { return env.unix_seconds(); }

// What the reply handler needs to carry on: the posts still to go, and the one just sent in case
// it must be repeated.
struct DiscordChain {
  std::shared_ptr<const DiscordWebhook> webhook;
  std::vector<DiscordPost> queue;  // after the post just sent
  DiscordPost sent;
  DiscordRateState rate;
  // How many more times `sent` may be repeated after a 429.
  unsigned budget = 1;
};

PlanStep check_discord_rate_limit(DiscordChain chain, Result<HttpResponse> result) {
  // A failed request ends the chain; the posts still queued are dropped with it.
  if (!result) return PlanStep::failed(std::move(result.error()));
  const HttpResponse& response = *result;
  DiscordRateState rate = chain.rate;
  const auto remaining_text = response_header(response, "X-RateLimit-Remaining");
  const auto reset_text = response_header(response, "X-RateLimit-Reset");
  // Both headers must be present and readable, or the earlier state is kept; half an update would
  // pair a count with the wrong reset time.
  if (remaining_text && reset_text) {
    const auto remaining = text_to_float(trim_text(*remaining_text));
    const auto reset = text_to_int(*reset_text);
    if (remaining && reset) rate = {*remaining, static_cast<double>(*reset)};
  }
  // The next post starts with a budget of 1 again, while the rate state carries over.
  if (response.status == 200 || response.status == 204)
    return build_discord_request(std::move(chain.webhook), std::move(chain.queue), 1, rate);
  if (response.status == 429 && chain.budget > 0) {
    // Back to the front, so the repeated post still goes out before the ones after it.
    chain.queue.insert(chain.queue.begin(), std::move(chain.sent));
    // The reply's error text goes along so that it can be reported if the wait turns out too long
    // to accept.
    return build_discord_request(std::move(chain.webhook), std::move(chain.queue), chain.budget - 1,
                                 rate, response_error_text(response));
  }
  if (response.status == 429) {
    const double now = now_seconds(*chain.webhook->environment);
    // Reached once the budget is spent. The reset time supplies the delay only when the reply has
    // no Retry-After: a reset 30 seconds ahead gives 40.
    if (!retry_after(response) && now < rate.reset) {
      const auto delay = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(rate.reset - now + 10.0));
      return PlanStep::failed(status_error(response, delay));
    }
  }
  return PlanStep::failed(status_error(response));
}

}  // namespace common_discord

PlanStep build_discord_request(std::shared_ptr<const DiscordWebhook> webhook,
                               std::vector<DiscordPost> queue, unsigned budget,
                               DiscordRateState rate, std::string resent) {
  // Ends the recursion through the reply handler, and also covers a call with nothing to send.
  if (queue.empty()) return PlanStep::done();
  DiscordPost post = std::move(queue.front());
  queue.erase(queue.begin());

  // Set only when no requests remain and the reset is still ahead. With now = 1000 and reset =
  // 1005 the pause is 15 seconds; a reset already past means sending at once.
  std::optional<Duration> pause;
  if (rate.remaining <= 0.0) {
    const double now = common_discord::now_seconds(*webhook->environment);
    if (now < rate.reset)
      pause = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(rate.reset - now + 10.0));
  }
  // A reset far ahead, wrong or hostile, must not hold the delivery: the engine's own rule for
  // long delays applies instead.
  if (pause && *pause > kMaxRequestedDelay)
    return PlanStep::failed(NotifyError::http_retry(429, *pause, std::move(resent)));

  OutgoingRequest request = new_request(HttpMethod::Post, webhook->url);
  request = append_header(std::move(request), "User-Agent", webhook->user_agent);
  if (webhook->thread) request = add_query(std::move(request), {{"thread_id", *webhook->thread}});
  request = discord_post_request(std::move(request), post, *webhook->environment);

  // `queue` and `post` are moved here, so the request must be fully built from `post` before this
  // line.
  common_discord::DiscordChain chain{webhook, std::move(queue), std::move(post), rate, budget};
  PlanStep step = PlanStep::request(
      std::move(request), [chain = std::move(chain)](Result<HttpResponse> result) mutable {
        // Moves the chain out of the lambda, so the handler works for a single reply; that is also
        // why it is mutable.
        return common_discord::check_discord_rate_limit(std::move(chain), std::move(result));
      });
  if (!pause) return step;
  std::vector<PlanStep> steps;
  // The wait goes before a request that is already built, so its body does not change during the
  // pause.
  steps.push_back(wait_step(*pause));
  steps.push_back(std::move(step));
  return PlanStep::sequence(std::move(steps));
}

}  // namespace tidewing::services
