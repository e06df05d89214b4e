/*
 * Sends one message to many Australian mobiles in chunks and reports a result for each number.
 * build_plan copies what a send needs into a shared SendData and returns deferred steps; when a
 * step runs, chunk_step drops numbers already recorded as delivered and posts the rest. The
 * handler matches the reply to those numbers by position and records the successes. The parser's
 * normalising matters to all of this, as the request body is partly written by hand and relies on
 * targets being plain digits.
 */
#include "services/sms/mobilemessage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace mobilemessage {

constexpr std::string_view kSchemes[] = {"mobilemessage", "mobilemsg"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{sender}/{targets}"};
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "password",
     .name = "API Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "sender",
     .name = "Sender ID",
     .type = ArgType::String,
     .required = true,
     .pattern = R"(^\+?[a-z0-9][a-z0-9 ()_.-]{1,19}$)"},
    kTargetPhoneToken,
    kTargetsToken,
    {.key = "user", .name = "API Username", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kSetsSender[] = {"sender"};
constexpr std::array<ArgSpec, 6> kParams = {{
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "from", .type = ArgType::String, .sets = kSetsSender},
    {.key = "max_parts",
     .name = "Max Message Parts",
     .type = ArgType::Int,
     .default_value = "10",
     .min = 1,
     .max = 99},
    {.key = "ref", .name = "Custom Reference", .type = ArgType::String},
    kToTargetsParam,
    {.key = "unicode", .name = "Unicode Characters", .type = ArgType::Bool, .default_value = "no"},
}};

// What the chunk steps need once the plan has been returned.
struct SendData {
  // build_plan fills these members by position, so their order must match its list. Swapping two
  // strings, such as user and source, would still compile.
  std::string user;
  Secret password;
  std::string source;
  bool unicode = false;
  std::int64_t max_parts = 10;
  std::optional<std::string> reference;
  std::string body;
  std::string user_agent;
  // Supplies the random identifier for the request.
  EnvHandle env;
  // May be null; then nothing is looked up or recorded, and a chunk is sent whole.
  DeliveryMemoryHandle memory;
  // Index of the message piece, kept so that pieces of one split message are tracked apart.
  std::size_t piece = 0;

  // Piece 0 to 61412345678 gives mobilemessage:0:61412345678. Lookup and recording both use this
  // text, so a change to it must reach both, and without the piece the second part of a long
  // message would look delivered.
  std::string delivery_id(std::string_view target) const {
    return fmt::format("mobilemessage:{}:{}", piece, target);
  }
};

PlanStep failed_targets(const std::vector<std::string>& targets, const NotifyError& error) {
  // Each target gets its own failed step with the same error, so the outcome is still reported
  // number by number.
  std::vector<PlanStep> steps;
  for (const auto& target : targets)
    steps.push_back(labelled_request_step(PlanStep::failed(error), target));
  return PlanStep::all(std::move(steps));
}

// What the handler reads of a reply, taken from the parser's events without building the
// document (a batch's reply holds up to 10,000 result objects): whether the top-level
// "status" is the string "complete", whether the top-level "results" is an array, and per
// entry of that array whether it is an object whose "status" is the string "success". A
// member given twice counts by its last value, as in the parsed document; a document that is
// not an object stops the reading.
class ReplyReader {
 public:
  using Json = nlohmann::json;

  bool complete = false;
  bool results_array = false;
  // An entry starts at 0 and turns 1 only on a success status, so a result without a status counts
  // as rejected. A plain number or string in the array also takes a place, which keeps the
  // positions in line with the targets.
  std::vector<char> success;  // per result

  // Scalars other than strings pass a null text, so true or 1 as a status can never compare equal
  // to the expected word.
  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(nullptr); }
  bool string(Json::string_t& text) { return scalar(&text); }
  bool binary(Json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    // Inside the top-level object the depth is 1, inside the results array 2, and inside one of
    // its objects 3. Keys at other depths are ignored, so a status nested deeper in a result has
    // no effect.
    if (depth_ == 1)
      top_key_ = name == "status"    ? TopKey::Status
                 : name == "results" ? TopKey::Results
                                     : TopKey::Other;
    if (depth_ == 3 && in_results_ && entry_object_) entry_status_ = name == "status";
    return true;
  }
  // Returning false makes sax_parse return false, so malformed JSON reaches the handler as an
  // ordinary failure and not as an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class TopKey : std::uint8_t { Other, Status, Results };

  // A value starts at the current depth: a scalar (`text` set for a string) or a container.
  bool value(const std::string* text, bool array, bool object) {
    // The depth is that of the enclosing container, because open calls this before it counts the
    // new one. For {"status":"complete","results":[{"status":"success"},7]} the reader ends with
    // complete set and success holding 1 and 0.
    switch (depth_) {
      case 0:
        // Returning false for a root that is not an object ends the parse.
        return object;
      case 1:
        // Plain assignment lets a later duplicate overrule an earlier one, also when it is no
        // string.
        if (top_key_ == TopKey::Status) complete = text && *text == "complete";
        if (top_key_ == TopKey::Results) {
          results_array = array;
          in_results_ = array;
          // A repeated results member starts the list afresh; otherwise entries of both would be
          // counted together.
          success.clear();
        }
        return true;
      case 2:
        if (in_results_) {
          success.push_back(0);
          entry_object_ = object;
        }
        return true;
      case 3:
        // The back element is the current entry, pushed when its object opened at depth 2.
        if (in_results_ && entry_object_ && entry_status_)
          success.back() = text && *text == "success";
        return true;
      default:
        return true;
    }
  }
  bool scalar(const std::string* text) { return value(text, false, false); }
  bool open(bool object) {
    // The value is judged at its parent's depth, so the count may rise only afterwards.
    if (!value(nullptr, !object, object)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    // Back at depth 1 a top-level member has just closed, so the results array, if it was open, is
    // over.
    if (--depth_ == 1) in_results_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  TopKey top_key_ = TopKey::Other;
  bool in_results_ = false;    // inside the top-level "results" array
  bool entry_object_ = false;  // the current result is an object
  bool entry_status_ = false;  // the current member of that result is its "status"
};

PlanStep handle_mobilemessage_response(const SendData& data,
                                       const std::vector<std::string>& targets,
                                       Result<HttpResponse> sent) {
  // A failed transfer or a status that is not accepted fails all targets of the request, and
  // nothing is recorded.
  if (auto ok = check_status(sent, kStatusOk); !ok) return failed_targets(targets, ok.error());
  const HttpResponse& response = *sent;
  ReplyReader reply;
  // Results carry no number that is read here, so they are paired with targets by index. A count
  // that differs makes the pairing meaningless, and the whole request is treated as failed.
  if (!nlohmann::json::sax_parse(response.body, &reply) || !reply.complete ||
      !reply.results_array || reply.success.size() != targets.size())
    return failed_targets(targets,
                          NotifyError::service("Mobile Message returned an unexpected response"));
  std::vector<PlanStep> steps;
  steps.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool success = reply.success[i] != 0;
    // Only accepted numbers are recorded. A later attempt with the same memory then skips them and
    // sends to the rejected ones again.
    if (success && data.memory) record_delivery(data.memory, data.delivery_id(targets[i]));
    steps.push_back(labelled_request_step(
        success ? PlanStep::done()
                : PlanStep::failed(NotifyError::service("Mobile Message rejected the message")),
        targets[i]));
  }
  return PlanStep::all(std::move(steps));
}

// The chunk's request, built when its step runs, for the targets no earlier attempt delivered.
PlanStep chunk_step(std::shared_ptr<const SendData> data, std::vector<std::string> chunk) {
  std::vector<std::string> targets;
  if (data->memory) {
    // Numbers are moved out of the chunk, which is this function's own copy; the order of those
    // that remain is kept.
    for (auto& target : chunk)
      if (!delivery_recorded(data->memory, data->delivery_id(target)))
        targets.push_back(std::move(target));
  } else {
    targets = std::move(chunk);
  }
  // Everything was delivered before, so the step succeeds without a request, and an empty messages
  // array is never posted.
  if (targets.empty()) return PlanStep::done();
  const SendData& send = *data;
  // Every message of the chunk shares its reference, body and sender; only "to" differs, and a
  // target is digits only. So the messages are written from one fragment, in the member order
  // of the JSON writer: custom_ref, message, sender, to.
  std::string shared = "{";
  // Without a reference the member is left out. The JSON writer does the quoting and escaping for
  // reference, text and sender.
  if (send.reference)
    shared += "\"custom_ref\":" + json_to_string(nlohmann::json(*send.reference), {}) + ",";
  shared += "\"message\":" +
            json_to_string(nlohmann::json(std::string(BODY_TEXT_PLACEHOLDER)), send.body);
  // The fragment ends inside an open string: the target's digits follow, then the closing quote
  // and brace.
  shared += ",\"sender\":" + json_to_string(nlohmann::json(send.source), {}) + ",\"to\":\"";
  std::string body = std::string("{\"enable_unicode\":") + (send.unicode ? "true" : "false") +
                     ",\"max_parts\":" + std::to_string(send.max_parts) + ",\"messages\":[";
  // A target is 11 digits, plus a quote, a brace and a comma, which makes 14 and fits the 16
  // allowed per message. The final 2 are for the closing brackets, so the text is built without
  // growing, even for 10,000 targets.
  body.reserve(body.size() + targets.size() * (shared.size() + 16) + 2);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) body += ',';
    body += shared;
    // Written without escaping, which holds only while targets are digits.
    body += targets[i];
    body += "\"}";
  }
  body += "]}";
  OutgoingRequest request =
      new_request(HttpMethod::Post, std::string(kMobileMessageApiBase) + "/v1/messages");
  request = append_header(std::move(request), "User-Agent", data->user_agent);
  request = append_header(std::move(request), "Accept", "application/json");
  // A new identifier is drawn for each request built, so two chunks never share a key.
  request = append_header(std::move(request), "Idempotency-Key", data->env->random_uuid());
  request = basic_auth(std::move(request), send.user, send.password.expose());
  request = set_body(std::move(request), make_shared_bytes(std::move(body)), "application/json");
  // The handler gets the filtered list, not the original chunk, because the reply has one result
  // per number actually sent. Capturing data keeps the shared values alive until the response
  // arrives.
  return PlanStep::request(std::move(request),
                           [data, targets = std::move(targets)](Result<HttpResponse> sent) {
                             return handle_mobilemessage_response(*data, targets, std::move(sent));
                           });
}

}  // namespace mobilemessage

// The body limit of 1530 is 10 parts of 153 characters, which is the default setting;
// limits_override works it out again from the service's own options.
constinit const ServiceDetails mobilemessage_details = {
    .id = "mobilemessage",
    .name = "Mobile Message",
    .schemes = mobilemessage::kSchemes,
    .service_url = "https://mobilemessage.com.au/",
    .constructor = construct_service<MobileMessage, parse_mobilemessage_url>,
    .formats = mobilemessage::kFormats,
    .templates = mobilemessage::kTemplates,
    .tokens = mobilemessage::kTokens,
    .params = mobilemessage::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1530,
};

// Brings a number to the international form: 0412345678 and 412345678 both become 61412345678, and
// 61412345678 stays as it is. Other numbers give nullopt, such as the landline 0298765432, which
// becomes 61298765432 and fails the pattern.
std::optional<std::string> mobilemessage_target(std::string_view digits) {
  std::string number;
  if (digits.starts_with('0'))
    number = "61" + std::string(digits.substr(1));
  else if (digits.size() == 9)
    number = "61" + std::string(digits);
  else
    number = std::string(digits);
  static const Regex australian_mobile = Regex::fixed(R"(^614\d{8}$)");
  if (!australian_mobile.full_match(number)) return std::nullopt;
  return number;
}

Result<MobileMessage> parse_mobilemessage_url(const ParsedUrl& url) {
  std::string sender;
  std::vector<std::string> texts;
  if (auto from = query_value_decoded(url, "from")) {
    sender = std::move(*from);
    // The one-element span points at this local copy, so it must live through the call.
    const std::string host = url.host;
    texts = split_phone_list(std::span<const std::string>(&host, 1), false);
  } else {
    sender = url_host(url);
  }
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  append_to_phone_list(texts, url, false);
  MobileMessage service;
  service.unicode = arg_flag(mobilemessage_details, url, "unicode");
  // A missing or empty value keeps the member's own default.
  if (const auto batch = query_value(url, "batch"); batch && !batch->empty())
    service.batch = text_to_bool(*batch, false);
  const std::string max_parts_text = arg_text(mobilemessage_details, url, "max_parts");
  const auto reference = arg_decoded(mobilemessage_details, url, "ref");
  service.user = url_user(url);
  const std::string password = url_password(url);
  if (service.user.empty() || password.empty())
    return std::unexpected(config_error(
        mobilemessage_details, "a Mobile Message API username and password must be specified"));
  service.password = password;
  // After an optional plus the sender has 2 to 20 characters, the first a letter or digit.
  auto checked_sender = regex_check(sender, R"(^\+?[a-z0-9][a-z0-9 ()_.-]{1,19}$)", "i");
  if (!checked_sender)
    return std::unexpected(
        config_error(mobilemessage_details, "the Mobile Message Sender ID specified is invalid"));
  service.source = std::move(*checked_sender);
  // A sender written as a phone number is reduced to digits, so +61 412-345-678 becomes
  // 61412345678. One with a letter, dot or underscore, such as Acme 24, is kept as written.
  static const Regex numeric = Regex::fixed(R"(^\+?[0-9\s()-]+$)");
  if (numeric.full_match(service.source))
    std::erase_if(service.source, [](char c) { return c < '0' || c > '9'; });
  const auto max_parts = text_to_int(max_parts_text);
  if (!max_parts)
    return std::unexpected(
        config_error(mobilemessage_details, "the Mobile Message max_parts specified is invalid"));
  // The bounds repeat those in the parameter table. They also keep the value small enough for the
  // unsigned multiplication in the limits.
  if (*max_parts < 1 || *max_parts > 99)
    return std::unexpected(config_error(mobilemessage_details,
                                        "the Mobile Message max_parts must be between 1 and 99"));
  service.max_parts = *max_parts;
  // A blank reference is stored as none, so custom_ref is then not sent.
  service.reference = non_blank_of(reference);
  // The 9 goes with the nine-digit form that mobilemessage_target completes. Numbers it refuses
  // are dropped without an error here; if none remain, build_plan reports it.
  for (const auto& digits : valid_phone_digits(texts, 9))
    if (auto target = mobilemessage_target(digits)) service.targets.push_back(std::move(*target));
  return service;
}

MessageLimits mobilemessage_limits_override(const MobileMessage& service) {
  // A part of a joined SMS holds 153 characters in the GSM alphabet or 67 in UCS-2, as its header
  // takes some of the 160 or 70. With 10 parts that gives 1530 or 670.
  const auto per_part = service.unicode ? 67u : 153u;
  return {.title_maxlen = 0, .body_maxlen = static_cast<unsigned>(service.max_parts) * per_part};
}

// The arguments are unused, as the limit depends only on this service's unicode and max_parts.
std::optional<MessageLimits> MobileMessage::limits_override(std::string_view, std::string_view,
                                                            BodyFormat, const SendContext&) const {
  return mobilemessage_limits_override(*this);
}

std::string MobileMessage::debug() const {
  DebugStruct out("MobileMessage");
  out.field("user", user)
      .field("password", password)
      .field("source", source)
      .field("unicode", unicode)
      .field("batch", batch)
      .field("max_parts", max_parts)
      .field("reference", reference)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep MobileMessage::build_plan(const PreparedMessage& message,
                                   const SendContext& context) const {
  if (targets.empty()) return no_valid_targets_step(mobilemessage_details, NoTargetError::Config);
  // One constant copy is shared by the steps, so they need neither this object nor the message
  // once the plan has been returned.
  auto data = std::make_shared<const mobilemessage::SendData>(mobilemessage::SendData{
      user, password, source, unicode, max_parts, reference, message.body, context.asset.app_id,
      context.env, context.delivery_memory, message.piece_index});
  std::vector<PlanStep> steps;
  // In the range expression batch is still the member; the loop variable hides it only in the
  // body. In batch mode 25,000 targets give chunks of 10,000, 10,000 and 5,000; otherwise each
  // target has its own step.
  for (const auto batch : target_batches(targets, batch ? 10000 : 1)) {
    // The span only views the member's list, so the numbers are copied for a step that runs later.
    std::vector<std::string> chunk(batch.begin(), batch.end());
    // Deferring puts the delivery lookup at the moment of sending. The closure is mutable because
    // it gives its chunk away, so it is good for a single run.
    steps.push_back(deferred_step([data, chunk = std::move(chunk)]() mutable {
      return mobilemessage::chunk_step(data, std::move(chunk));
    }));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
