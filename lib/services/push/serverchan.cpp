/*
 * Sends a notification as a single form post whose path holds the token. parse_serverchan_url cuts
 * the token out of the URL text through raw_token, checks it and stores it as a Secret; build_plan
 * later exposes it to build the send path. A URL without a usable token fails while parsing, so no
 * plan is built for it.
 */
#include "services/push/serverchan.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"

namespace tidewing::services {

namespace serverchan {

constexpr std::string_view kSchemes[] = {"schan"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9-]+$"},
};

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The run of letters and digits right after "schan://" in the URL as written; a URL ending
// in "/" must have the "/" right after the token. Empty when the text does not have that form.
std::string_view raw_token(std::string_view text) {
  constexpr std::string_view kStart = "schan://";
  if (!utf8::istarts_with(text, kStart)) return {};
  // After the loop `end` is the first index past the token, or the text's size when the token runs
  // to the end.
  std::size_t end = kStart.size();
  while (end < text.size() && ascii_alnum(text[end])) ++end;
  const std::string_view token = text.substr(kStart.size(), end - kStart.size());
  if (text.ends_with('/') && (end >= text.size() || text[end] != '/')) return {};
  return token;
}

}  // namespace serverchan

// constinit forces initialization at compile time, so static initializers elsewhere can read this
// entry whatever order they run in.
constinit const ServiceDetails serverchan_details = {
    .id = "serverchan",
    .name = "ServerChan",
    .schemes = serverchan::kSchemes,
    .service_url = "https://sct.ftqq.com/",
    .constructor = construct_service<ServerChan, parse_serverchan_url>,
    .formats = serverchan::kFormats,
    .templates = serverchan::kTemplates,
    .tokens = serverchan::kTokens,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<ServerChan> parse_serverchan_url(const ParsedUrl& url) {
  const std::string_view token = serverchan::raw_token(url.url_text);
  // An empty token skips the pattern check and shares the error path of a failed one.
  const auto checked = token.empty() ? std::nullopt : regex_check(token, "^[a-z0-9-]+$", "i");
  if (!checked)
    return std::unexpected(NotifyError::config(serverchan_details.name,
                                               "an invalid ServerChan API Token was specified"));
  ServerChan chan;
  chan.token = Secret(*checked);
  return chan;
}

std::string ServerChan::debug() const {
  DebugStruct out("ServerChan");
  out.field("token", token);
  return out.finish();
}

PlanStep ServerChan::build_plan(const PreparedMessage& message, const SendContext&) const {
  // No User-Agent of its own, as the service is known to accept.
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}/{}.send", kServerchanApiBase, token.expose()));
  request =
      form_body(std::move(request), HeaderList{{"title", message.title}, {"desp", message.body}});
  // Static storage keeps the array alive after build_plan returns, while the step is still to be
  // run.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
