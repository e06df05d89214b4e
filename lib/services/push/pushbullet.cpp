/*
 * Sends a note and any attachments to each Pushbullet target. build_plan copies what the requests
 * need into a shared Chain; upload_stage then uploads the files one at a time, each step starting
 * from the reply to the one before, and push_steps runs once no upload is left. A failed upload
 * therefore ends the plan before anything has been pushed. A target without a value stands for all
 * devices.
 */
#include "services/push/pushbullet.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/form_boundary.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace pushbullet {

constexpr std::string_view kSchemes[] = {"pbul"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{accesstoken}",
                                           "{schema}://{accesstoken}/{targets}"};
constexpr std::string_view kTargetGroups[] = {"target_channel", "target_device", "target_email"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "accesstoken",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_channel", .name = "Target Channel", .type = ArgType::String, .prefix = "#"},
    {.key = "target_device", .name = "Target Device", .type = ArgType::String},
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    targets_arg(kTargetGroups),
};
constexpr ArgSpec kParams[] = {{.key = "to", .type = ArgType::String, .sets = kToSets}};
constexpr std::string_view kBadUpload = "Pushbullet: unexpected upload-request response";

// display_name is what the API is told and is filled in when the attachment has no name; own_name
// is the attachment's name as given, possibly empty, and labels the multipart part.
struct Upload {
  std::string display_name, mime, own_name;
  SharedBytes bytes;
};

// Reply callbacks run after build_plan has returned, so they share ownership of this object and it
// holds its own copies of the text. As the uploads succeed, entries leave uploads and their
// descriptions gather in files.
struct Chain {
  std::string token, user_agent;
  EnvHandle env;
  std::string title, body;
  std::vector<std::optional<std::string>> targets;
  std::vector<Upload> uploads;  // still to go, front first
  std::vector<nlohmann::json> files;
};

bool accepted(const HttpResponse& response) {
  return response.status == 200 || response.status == 204;
}

PlanStep status_failure(const HttpResponse& response) {
  return PlanStep::failed(status_error(response));
}

// Base and path are joined without a separator, so the base constant has to supply the slash.
OutgoingRequest api_json(const Chain& c, std::string_view path, const nlohmann::json& body) {
  return new_json_request(JsonAccount{c.token, c.user_agent},
                          fmt::format("{}{}", kPushbulletApiBase, path), body);
}

PlanStep accept_only(Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  return accepted(*sent) ? PlanStep::done() : status_failure(*sent);
}

// Call this only when uploads is empty, since it describes just the attachments already recorded
// in files.
PlanStep push_steps(std::shared_ptr<Chain> c) {
  std::vector<PlanStep> steps;
  for (const auto& target : c->targets) {
    nlohmann::json recipient = nlohmann::json::object();
    if (target) {
      // The order of the tests decides the field: an e-mail address first, then a leading '#', and
      // the rest as a device. "#news" becomes channel_tag "news". Without a target the object
      // stays empty and adds no recipient field to the push.
      if (const auto email = e_mail_parse(*target))
        recipient["email"] = email->full_email;
      else if (target->starts_with('#'))
        recipient["channel_tag"] = target->substr(1);
      else
        recipient["device_iden"] = *target;
    }
    // Captured by value, because the note's reply comes after this loop turn has ended and its
    // recipient is gone.
    auto file_pushes = [c, recipient]() {
      std::vector<PlanStep> pushes;
      for (const auto& file : c->files) {
        // A fresh copy per target keeps one target's recipient field out of the next target's
        // push.
        nlohmann::json body = file;
        body.update(recipient);
        pushes.push_back(labelled_request_step(
            PlanStep::request(api_json(*c, "pushes", body), accept_only), "push"));
      }
      return PlanStep::all(std::move(pushes));
    };
    PlanStep step;
    // The note goes first and the files follow only once it is accepted. The title travels in the
    // note alone, so an empty body means that just the files are pushed.
    if (!c->body.empty()) {
      nlohmann::json note = {{"type", "note"}, {"title", c->title}, {"body", c->body}};
      note.update(recipient);
      step =
          PlanStep::request(api_json(*c, "pushes", note), [file_pushes](Result<HttpResponse> sent) {
            if (!sent) return PlanStep::failed(std::move(sent.error()));
            if (!accepted(*sent)) return status_failure(*sent);
            return file_pushes();
          });
      if (!c->files.empty()) step = labelled_request_step(std::move(step), "push");
    } else {
      step = file_pushes();
    }
    steps.push_back(
        labelled_request_step(std::move(step), target ? *target : std::string("ALL_DEVICES")));
  }
  return PlanStep::all(std::move(steps));
}

// Each accepted upload calls this again for the next file. With two files the order is: announce
// 1, upload 1, announce 2, upload 2, then the pushes.
PlanStep upload_stage(std::shared_ptr<Chain> c) {
  if (c->uploads.empty()) return push_steps(std::move(c));
  Upload upload = std::move(c->uploads.front());
  c->uploads.erase(c->uploads.begin());
  // Must be built before upload is moved into the callback below, which would leave these strings
  // unspecified.
  const nlohmann::json announce = {{"file_name", upload.display_name}, {"file_type", upload.mime}};
  PlanStep request = PlanStep::request(
      api_json(*c, "upload-request", announce),
      [c, upload = std::move(upload)](Result<HttpResponse> sent) mutable -> PlanStep {
        if (!sent) return PlanStep::failed(std::move(sent.error()));
        if (!accepted(*sent)) return status_failure(*sent);
        const auto answer = response_json(*sent);
        // file_type and upload_url must be strings because they are read as such below, where
        // another JSON type would throw. file_name and file_url are passed on as they came. A 204
        // passes the status test but has no JSON body, so it fails here.
        if (!answer || !answer->is_object() || !answer->contains("file_name") ||
            !answer->contains("file_url") || !answer->contains("file_type") ||
            !(*answer)["file_type"].is_string() || !answer->contains("upload_url") ||
            !(*answer)["upload_url"].is_string())
          return PlanStep::failed(NotifyError::service(std::string(kBadUpload)));
        const std::string upload_url = (*answer)["upload_url"].get<std::string>();
        // The access token goes only to an https upload address: the address comes from a
        // reply and must not carry the account's credential in the clear.
        if (!utf8::istarts_with(upload_url, "https://"))
          return PlanStep::failed(NotifyError::service(std::string(kBadUpload)));
        // The push describes the file with the values from the reply, not with the local name and
        // type.
        nlohmann::json file = {{"type", "file"},
                               {"file_name", (*answer)["file_name"]},
                               {"file_type", (*answer)["file_type"]},
                               {"file_url", (*answer)["file_url"]}};
        // An image, such as "image/png", also gets its address as image_url, the same one as
        // file_url.
        if ((*answer)["file_type"].get_ref<const std::string&>().starts_with("image/"))
          file["image_url"] = (*answer)["file_url"];
        OutgoingRequest put = new_request(HttpMethod::Post, upload_url);
        put = append_header(std::move(put), "User-Agent", c->user_agent);
        // The token serves as the user name, with an empty password.
        put = basic_auth(std::move(put), c->token, "");
        MultipartForm form = new_multipart_form(*c->env);
        form = add_form_part(std::move(form), "file", std::string_view(upload.own_name),
                             std::nullopt, upload.bytes);
        put = multipart_body(std::move(put), std::move(form));
        return labelled_request_step(
            PlanStep::request(
                std::move(put),
                [c, file = std::move(file)](Result<HttpResponse> uploaded) mutable -> PlanStep {
                  if (!uploaded) return PlanStep::failed(std::move(uploaded.error()));
                  if (!accepted(*uploaded)) return status_failure(*uploaded);
                  // Recorded only after the upload was accepted, so no push refers to a file that
                  // was not stored.
                  c->files.push_back(std::move(file));
                  return upload_stage(std::move(c));
                }),
            "upload");
      });
  return labelled_request_step(std::move(request), "upload request");
}

}  // namespace pushbullet

constinit const ServiceDetails pushbullet_details = {
    .throttle = std::chrono::milliseconds(1200),
    .id = "pushbullet",
    .name = "Pushbullet",
    .schemes = pushbullet::kSchemes,
    .service_url = "https://www.pushbullet.com/",
    .constructor = construct_service<PushBullet, parse_pushbullet_url>,
    .formats = pushbullet::kFormats,
    .templates = pushbullet::kTemplates,
    .tokens = pushbullet::kTokens,
    .params = pushbullet::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<PushBullet> parse_pushbullet_url(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : split_plain(*to)) items.push_back(std::move(item));
  const auto token = regex_check(percent_decode(url.host), R"(\s*[^\s]+)", "i");
  if (!token)
    return std::unexpected(NotifyError::config(pushbullet_details.name,
                                               "an invalid PushBullet Access Token was specified"));
  PushBullet service;
  service.token = Secret(*token);
  for (auto& item : unique_items(items)) service.targets.emplace_back(std::move(item));
  // One unset entry gives push_steps a single turn without a recipient. An empty list would give
  // it no turn, and nothing would be sent.
  if (service.targets.empty()) service.targets.emplace_back(std::nullopt);
  return service;
}

std::string PushBullet::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) list += ", ";
    list += targets[i] ? "Target(" + debug_quote(*targets[i]) + ")" : std::string("All");
  }
  DebugStruct out("PushBullet");
  out.field("token", token).raw("targets", list + "]");
  return out.finish();
}

PlanStep PushBullet::build_plan(const PreparedMessage& message, const SendContext& context) const {
  auto chain = std::make_shared<pushbullet::Chain>();
  chain->token = token.expose();
  chain->user_agent = context.asset.app_id;
  chain->env = context.env;
  chain->title = message.title;
  chain->body = message.body;
  chain->targets = targets;
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    // Unnamed files are numbered by their position among all attachments, counting from 1: if only
    // the third has no name, it becomes file003.dat.
    chain->uploads.push_back(
        {a.name.empty() ? fmt::format("file{:03}.dat", i + 1) : a.name, a.mime, a.name, a.data});
  }
  return chain->uploads.empty() ? pushbullet::push_steps(std::move(chain))
                                : pushbullet::upload_stage(std::move(chain));
}

}  // namespace tidewing::services
