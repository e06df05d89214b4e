#include "services/chat/stackfield.hpp"

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"

namespace tidewing::services {

namespace stackfield {

constexpr std::string_view kSchemes[] = {"stackfield"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::string_view kTokenPattern =
    "^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$";
constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Webhook Token",
     .required = true,
     .secret = true,
     .pattern = kTokenPattern},
};
constexpr ArgSpec kParams[] = {kChatTokenArg};

}  // namespace stackfield

// Constant-initialised, so code that runs during static initialisation can read it. A title length
// of 0 goes with build_plan, which sends the body alone.
constinit const ServiceDetails stackfield_details = {
    .throttle = std::chrono::milliseconds(1000),
    .id = "stackfield",
    .name = "Stackfield",
    .schemes = stackfield::kSchemes,
    .service_url = kStackfieldHomePage,
    .constructor = construct_service<Stackfield, parse_stackfield_url>,
    .formats = stackfield::kFormats,
    .templates = stackfield::kTemplates,
    .tokens = stackfield::kTokens,
    .params = stackfield::kParams,
    .native_url = parse_stackfield_native_url,
    .title_maxlen = 0,
    .body_maxlen = 4000,
};

Result<Stackfield> parse_stackfield_url(const ParsedUrl& url) {
  // A token argument in the query wins over the host part, which is the token in the plain form of
  // the URL.
  const std::string token =
      arg_decoded(stackfield_details, url, "token").value_or(percent_decode(url.host));
  // The pattern lists only a-f, so the "i" flag is what lets a token with upper-case digits pass.
  auto checked = regex_check(token, stackfield::kTokenPattern, "i");
  if (!checked)
    return std::unexpected(NotifyError::config(
        stackfield_details.name, "an invalid Stackfield webhook token was specified"));
  Stackfield service;
  service.token = std::move(*checked);
  return service;
}

std::optional<std::string> parse_stackfield_native_url(std::string_view text) {
  static const Regex re =
      Regex::fixed(R"((?i)^https?://(?:www\.)?stackfield\.com/apiwh/)"
                   R"((?P<token>[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})/?)"
                   R"((?P<params>\?.+)?\n?$)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  return fmt::format("stackfield://{}/{}", *m->named("token"), m->named("params").value_or(""));
}

std::string Stackfield::debug() const {
  return DebugStruct("Stackfield").field("token", token).finish();
}

PlanStep Stackfield::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The slot marks where the body belongs in the JSON; the text itself travels beside it as
  // message.body.
  const ChatPost post{
      .url = fmt::format("{}/{}", kStackfieldWebhookBase, token.expose()),
      .headers = {{"Content-Type", "application/json"}},
      .body = nlohmann::json{{"Title", body_text_slot()}},
  };
  return chat_post_step(post, message.body, context);
}

}  // namespace tidewing::services
