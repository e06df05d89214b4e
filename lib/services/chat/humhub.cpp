/*
 * Posts a message to each HumHub container and, once a post is accepted, uploads the attachments
 * to it by the id found in the reply. parse_humhub_url reduces the targets to distinct numeric
 * ids, and build_plan makes one step for each. The uploads are built by the post's reply handler,
 * because their address contains the post id. Delivery memory links separate attempts: the text,
 * the post id and each file are recorded under keys made from the container id, and a later
 * attempt consults them to skip finished work.
 */
#include "services/chat/humhub.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/alerts.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/form_boundary.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace humhub {

constexpr std::uint16_t kOk[] = {200};

constexpr std::string_view kSchemes[] = {"humhub", "humhubs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}@{host}/{targets}",
                                           "{schema}://{user}@{host}:{port}/{targets}",
                                           "{schema}://{user}:{password}@{host}/{targets}",
                                           "{schema}://{user}:{password}@{host}:{port}/{targets}"};
constexpr ArgSpec kTokens[] = {
    kChatHostArg,
    {.key = "password", .name = "Password", .secret = true},
    kChatPortArg,
    targets_arg(),
    {.key = "user", .name = "Token or Username", .required = true, .secret = true},
};
constexpr ArgSpec kParams[] = {kChatToArg};
constexpr std::string_view kLogTarget = "tidewing::services::humhub";

// What one container's steps share.
struct ContainerSend {
  std::string container;
  std::string base;
  OutgoingRequest upload_template;  // authorised, without URL and body
  // A view, not a copy: the attachments must outlive the steps, because upload_steps may read them
  // from a reply handler after build_plan has returned.
  std::span<const Attachment> attachments;
  DeliveryMemoryHandle memory;
  // upload_steps dereferences this handle for each form, so it must be set whenever there is a
  // file to upload.
  EnvHandle env;
};

// One key does two jobs: it marks the text as delivered and it holds the post id. For container 7
// it is "message:7".
std::string message_key(const std::string& container) {
  return fmt::format("message:{}", container);
}

// Builds one upload per attachment not yet recorded. It is called straight after a new post and
// also on a retry whose text was already delivered.
PlanStep upload_steps(const ContainerSend& send, const std::optional<std::string>& post_id) {
  // Without an id there is no address to upload to. The post itself has already succeeded, so the
  // error concerns the attachments alone.
  if (!post_id)
    return PlanStep::failed(
        NotifyError::service("failed to parse the HumHub post id; attachments not sent"));
  const std::string url = fmt::format("{}/api/v1/post/{}/upload-files", send.base, *post_id);
  std::vector<PlanStep> uploads;
  for (std::size_t i = 0; i < send.attachments.size(); ++i) {
    // Numbered from 1: the second file for container 7 is "attachment:7:2". The key holds the
    // position and not the name, so a retry must present the attachments in the same order to skip
    // the right ones.
    std::string key = fmt::format("attachment:{}:{}", send.container, i + 1);
    if (delivery_recorded(send.memory, key)) continue;
    const Attachment& attachment = send.attachments[i];
    // Each file starts from its own copy, because the request is moved into the multipart body
    // below.
    OutgoingRequest request = send.upload_template;
    request.url = url;
    MultipartForm form = add_form_part(new_multipart_form(*send.env), "files[]", attachment.name,
                                       std::nullopt, attachment.data);
    uploads.push_back(
        PlanStep::request(multipart_body(std::move(request), std::move(form)),
                          [memory = send.memory, key = std::move(key)](Result<HttpResponse> sent) {
                            // A file is recorded only after status 200, so one that failed leaves
                            // no mark and is sent again by the next attempt.
                            if (auto ok = check_status(sent, humhub::kOk); !ok)
                              return PlanStep::failed(ok.error());
                            record_delivery(memory, key);
                            return PlanStep::done();
                          }));
  }
  return label_step(PlanStep::all(std::move(uploads)), "upload");
}

}  // namespace humhub

constinit const ServiceDetails humhub_details = {
    .throttle = std::chrono::milliseconds(20),
    .id = "humhub",
    .name = "HumHub",
    .schemes = humhub::kSchemes,
    .service_url = kHumHubHomePage,
    .constructor = construct_service<HumHub, parse_humhub_url>,
    .formats = humhub::kFormats,
    .templates = humhub::kTemplates,
    .tokens = humhub::kTokens,
    .params = humhub::kParams,
    .title_maxlen = 0,
    .body_maxlen = 4000,
    .attachments = true,
};

Result<HumHub> parse_humhub_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, humhub_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::vector<std::string> items = path_and_to_targets(url);

  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  // A missing user and an empty one are treated alike, since no request can be authorised without
  // either a token or a name.
  if (user.empty())
    return std::unexpected(
        config_error(humhub_details, "a HumHub bearer token or username must be specified"));

  HumHub humhub;
  for (const auto& item : unique_items(items)) {
    // Text that is no number, zero and negative values are dropped with a warning instead of
    // failing the URL. Of "7", "x" and "0" only 7 remains; if nothing remains, the URL is refused
    // below.
    const auto id = text_to_int(item);
    if (!id || *id < 1) {
      constexpr std::string_view kDropped = "HumHub: dropping an invalid container id";
      log::warn(humhub::kLogTarget, "{}", kDropped);
      warning_push(std::string(kDropped));
      continue;
    }
    // "7", "+7" and "007" name one container: it gets one post.
    std::string text = fmt::format("{}", *id);
    if (std::find(humhub.targets.begin(), humhub.targets.end(), text) == humhub.targets.end())
      humhub.targets.push_back(std::move(text));
  }
  if (humhub.targets.empty())
    return std::unexpected(
        config_error(humhub_details, "no valid HumHub container ID(s) were specified"));

  // base ends without a slash, because the API paths appended to it begin with one.
  humhub.base = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) humhub.base += fmt::format(":{}", *url.port);
  humhub.user = user;
  // An empty password counts as none, which leaves the user value to serve as the bearer token.
  if (url.password && !url.password->empty())
    humhub.password = Secret(percent_decode(*url.password));
  return humhub;
}

std::string HumHub::debug() const {
  return DebugStruct("HumHub")
      .field("base", base)
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("targets", debug_list(targets))
      .finish();
}

PlanStep HumHub::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const json tree = {{"data", {{"message", body_text_slot()}}}};
  const std::optional<std::string> secret =
      password ? std::optional<std::string>(password->expose()) : std::nullopt;
  // Both requests of a container get their authorisation here. The upload template is made with an
  // empty URL, as upload_steps fills in the address once the post id is known.
  const auto authorised = [&](std::string url) {
    return apply_token_or_basic_auth(user.expose(), secret,
                                     new_request_with_agent(context, HttpMethod::Post, url));
  };
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& container) {
    humhub::ContainerSend send{
        container, base, authorised(""), message.attachments, context.delivery_memory, context.env};
    const std::string key = humhub::message_key(container);
    // The text went out in an earlier attempt, so posting again would duplicate it; only the
    // uploads may still be due.
    if (delivery_recorded(send.memory, key)) {
      if (send.attachments.empty()) return PlanStep::done();
      const auto stored = store_get(send.memory, key);
      // A stored null means that the earlier reply carried no usable id. It is passed on as
      // nullopt, and upload_steps reports the failure without a second post.
      return humhub::upload_steps(send, stored && stored->is_string()
                                            ? std::optional<std::string>(stored->get<std::string>())
                                            : std::nullopt);
    }
    OutgoingRequest post =
        json_body(authorised(fmt::format("{}/api/v1/post/container/{}", base, container)), tree,
                  message.body);
    return PlanStep::request(
        std::move(post), [send = std::move(send), key](Result<HttpResponse> sent) mutable {
          // Nothing is recorded on this path or on a bad status, so the next attempt posts the
          // text again.
          if (!sent) return PlanStep::failed(std::move(sent.error()));
          if (auto ok = check_status(*sent, humhub::kOk); !ok) {
            // With attachments the container has two stages, so the error is labelled "post" to
            // tell it from one under "upload".
            if (send.attachments.empty()) return PlanStep::failed(std::move(ok.error()));
            return PlanStep::failed(label_error(std::move(ok.error()), "post"));
          }
          if (send.attachments.empty()) {
            record_delivery(send.memory, key);
            return PlanStep::done();
          }
          std::optional<std::string> id;
          if (const auto body = response_json(*sent);
              body && body->is_object() && body->contains("id") && json_truthy((*body)["id"])) {
            const json& value = (*body)["id"];
            // A numeric id 42 is dumped as "42", while a string is taken as it is, because dump
            // would put quotes into the URL.
            id = value.is_string() ? value.get<std::string>() : value.dump();
          }
          // The id is stored before the delivery is recorded, since a retry looks for the id as
          // soon as it sees the record. A missing id is stored as null.
          store_set(send.memory, key, id ? json(*id) : json(nullptr));
          record_delivery(send.memory, key);
          return humhub::upload_steps(send, id);
        });
  }));
}

}  // namespace tidewing::services
