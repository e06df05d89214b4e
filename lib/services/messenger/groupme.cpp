#include "services/messenger/groupme.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json_text.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/warn.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace groupme {

constexpr std::string_view kLog = "tidewing::services::groupme";
constexpr std::string_view kSchemes[] = {"groupme"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{bot_id}", "{schema}://{bot_id}/{token}"};
constexpr std::string_view kBotSets[] = {"bot_id"};
constexpr std::array<ArgSpec, 2> kTokens = {{
    {.key = "bot_id", .name = "Bot ID", .type = ArgType::String, .required = true, .secret = true},
    {.key = "token", .name = "Access Token", .type = ArgType::String, .secret = true},
}};
// The keys must match the names parse_groupme_url looks up in the query.
constexpr std::array<ArgSpec, 2> kParams = {{
    {.key = "bot_id", .type = ArgType::String, .sets = kBotSets},
    kMessengerTokenArg,
}};

// What the chain carries from one upload to the next and on to the post.
struct Chain {
  // Chain owns copies of the strings and attachments because later steps are built when replies
  // arrive, after build_plan has returned.
  std::string bot_id;
  std::string token;
  std::string text;
  std::string user_agent;
  std::vector<Attachment> images;
  // Index of the image being uploaded. It moves on only after that image's URL is stored, so it
  // equals uploaded.size() between steps.
  std::size_t next = 0;
  json uploaded = json::array();
};

NotifyError groupme_error(const HttpResponse& response) {
  return status_error(response, std::string(groupme_status_text(response.status)));
}

PlanStep post_step(std::shared_ptr<Chain> chain) {
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}/v3/bots/post", kGroupMeApiBase));
  request = append_header(std::move(request), "User-Agent", chain->user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
  // The payload carries a placeholder where the text belongs; json_body gets the real text as a
  // separate argument.
  json body = {{"bot_id", chain->bot_id}, {"text", std::string(BODY_TEXT_PLACEHOLDER)}};
  const bool with_images = !chain->uploaded.empty();
  if (with_images) body["attachments"] = chain->uploaded;
  request = json_body(std::move(request), body, chain->text);
  PlanStep step = PlanStep::request(std::move(request), [](Result<HttpResponse> result) {
    if (!result) return PlanStep::failed(std::move(result.error()));
    if (result->status == 200 || result->status == 202) return PlanStep::done();
    return PlanStep::failed(groupme_error(*result));
  });
  // Without std::move, a local named in a conditional expression would be copied. A post without
  // uploads stays unlabelled.
  return with_images ? labelled_request_step(std::move(step), "post") : std::move(step);
}

// Builds the step for the image at next, or the post when none is left. With two images the calls
// see next as 0, 1 and 2: two uploads, then the post. The following step is created by the reply
// handler, so uploads cannot overlap.
PlanStep upload_step(std::shared_ptr<Chain> chain) {
  if (chain->next >= chain->images.size()) return post_step(std::move(chain));
  const Attachment& image = chain->images[chain->next];
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}/pictures", kGroupMeImageBase));
  request = append_header(std::move(request), "User-Agent", chain->user_agent);
  request = append_header(std::move(request), "Content-Type", image.mime);
  request = append_header(std::move(request), "X-Access-Token", chain->token);
  request = set_body_bytes(std::move(request), image.data);
  // The captured shared_ptr keeps the Chain alive until the reply; mutable lets the handler move
  // it on to the next step.
  ResponseHandler handler = [chain](Result<HttpResponse> result) mutable -> PlanStep {
    if (!result) return PlanStep::failed(std::move(result.error()));
    if (result->status != 200) return PlanStep::failed(groupme_error(*result));
    const auto body = response_json(*result);
    const json* url = nullptr;
    if (body && body->is_object()) {
      const auto payload = body->find("payload");
      if (payload != body->end() && payload->is_object()) {
        const auto found = payload->find("url");
        if (found != payload->end() && json_truthy(*found)) url = &*found;
      }
    }
    // next has not moved yet, so this is the image the reply belongs to.
    const Attachment& image = chain->images[chain->next];
    if (!url)
      return PlanStep::failed(NotifyError::service(
          fmt::format("GroupMe image service returned no URL for {}", image.name)));
    chain->uploaded.push_back({{"type", "image"}, {"url", *url}});
    ++chain->next;
    return upload_step(std::move(chain));
  };
  return labelled_request_step(PlanStep::request(std::move(request), std::move(handler)), "upload");
}

}  // namespace groupme

// build_plan reads the body and not the title, which goes with title_maxlen 0.
constinit const ServiceDetails groupme_details = {
    .id = "groupme",
    .name = "GroupMe",
    .schemes = groupme::kSchemes,
    .service_url = "https://groupme.com/",
    .constructor = construct_service<GroupMe, parse_groupme_url>,
    .formats = groupme::kFormats,
    .templates = groupme::kTemplates,
    .tokens = groupme::kTokens,
    .params = groupme::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1000,
    .attachments = true,
};

std::string_view groupme_status_text(std::uint16_t status) {
  switch (status) {
    case 400:
      return "Bad Request - Malformed payload or missing required fields.";
    case 401:
      return "Unauthorized - Invalid or expired access token.";
    case 404:
      return "Not Found - The specified bot_id does not exist.";
    case 429:
      return "Too many requests; rate-limit exceeded.";
    default:
      return "";
  }
}

Result<GroupMe> parse_groupme_url(const ParsedUrl& url) {
  std::string bot_id = percent_decode(url.host);
  if (const auto value = query_value_decoded(url, "bot_id")) bot_id = *value;
  std::string token;
  if (const auto items = split_items(url.fullpath.value_or("")); !items.empty())
    token = items.front();
  if (const auto value = query_value_decoded(url, "token")) token = *value;
  const auto checked = regex_check(bot_id, "^[a-z0-9]+$", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(groupme_details.name, "a GroupMe bot_id must be specified"));
  GroupMe out;
  out.bot_id = *checked;
  if (const auto kept = nonblank_check(token)) out.token = Secret(*kept);
  return out;
}

std::string GroupMe::debug() const {
  return DebugStruct("GroupMe")
      .field("bot_id", bot_id)
      .raw("token", debug_optional(token))
      .finish();
}

PlanStep GroupMe::build_plan(const PreparedMessage& message, const SendContext& context) const {
  auto chain = std::make_shared<groupme::Chain>();
  chain->bot_id = bot_id.expose();
  chain->text = message.body;
  chain->user_agent = context.asset.app_id;
  if (!token) {
    if (!message.attachments.empty())
      service_warning(groupme::kLog,
                      "GroupMe image attachments require an access token; skipping attachments");
  } else {
    chain->token = token->expose();
    for (const auto& attachment : message.attachments) {
      // An empty MIME type is let through as a possible image; another type such as text/plain is
      // dropped with a warning, and the text is still posted.
      if (attachment.mime.empty() || attachment.mime.starts_with("image/"))
        chain->images.push_back(attachment);
      else
        service_warning(groupme::kLog,
                        fmt::format("GroupMe image service only supports images; skipping {} ({})",
                                    attachment.name, attachment.mime));
    }
  }
  return groupme::upload_step(std::move(chain));
}

}  // namespace tidewing::services
