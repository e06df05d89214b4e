/*
 * Turns a Bark URL into a list of HTTP posts, one per device. parse_bark_url reads the URL into a
 * Bark object and rejects a bad host, port or encryption key. Bark::build_plan then builds a
 * single field list from the message and the stored options, and passes it with each device key to
 * build_bark_request. That function writes the fields openly into the request or, when a key is
 * set, has seal_bark_fields encrypt them. The body text travels beside the fields, which hold just
 * a placeholder for it, and joins them when the JSON is written.
 */
#include "services/push/bark.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"

namespace tidewing::services {

namespace bark {

constexpr std::string_view kSchemes[] = {"bark", "barks"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://github.com/Finb/Bark";
// Credentials and port are each optional, which gives four forms. The templates show user and
// password together, but the parser also takes a user alone.
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{targets}",
    "{schema}://{host}:{port}/{targets}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
};

// A value is matched as the start of an entry, so "bell" is enough to select "bell.caf".
constexpr std::string_view kSounds[] = {
    "alarm.caf",
    "anticipate.caf",
    "bell.caf",
    "birdsong.caf",
    "bloom.caf",
    "calypso.caf",
    "chime.caf",
    "choo.caf",
    "descent.caf",
    "electronic.caf",
    "fanfare.caf",
    "glass.caf",
    "gotosleep.caf",
    "healthnotification.caf",
    "horn.caf",
    "ladder.caf",
    "mailsent.caf",
    "minuet.caf",
    "multiwayinvitation.caf",
    "newmail.caf",
    "newsflash.caf",
    "noir.caf",
    "paymentsuccess.caf",
    "shake.caf",
    "sherwoodforest.caf",
    "silence.caf",
    "spell.caf",
    "suspense.caf",
    "telegraph.caf",
    "tiptoes.caf",
    "typewriters.caf",
    "update.caf",
};
constexpr std::string_view kLevels[] = {"active", "timeSensitive", "passive", "critical"};
constexpr std::string_view kDeviceGroup[] = {"target_device"};
constexpr std::string_view kToSets[] = {"targets"};

// The single-device token belongs to the group of "targets", so both describe the same list of
// device keys.
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_device", .name = "Target Device", .type = ArgType::String, .secret = true},
    {.key = "targets",
     .name = "Targets",
     .type = ArgType::List,
     .required = true,
     .secret = true,
     .delim = "/",
     .group = kDeviceGroup},
    {.key = "user", .name = "Username", .type = ArgType::String},
};

// "to" has no name of its own because it feeds "targets"; parse_bark_url appends its items to the
// devices from the path.
constexpr ArgSpec kParams[] = {
    {.key = "badge", .name = "Badge", .type = ArgType::Int, .min = 0},
    {.key = "call", .name = "Call", .type = ArgType::Bool, .default_value = "no"},
    {.key = "category", .name = "Category", .type = ArgType::String},
    {.key = "click", .name = "Click", .type = ArgType::String},
    {.key = "group", .name = "Group", .type = ArgType::String},
    {.key = "icon", .name = "Icon URL", .type = ArgType::String},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "key", .name = "Encryption Key", .type = ArgType::String, .secret = true},
    {.key = "level", .name = "Level", .type = ArgType::Choice, .values = kLevels},
    {.key = "sound", .name = "Sound", .type = ArgType::Choice, .values = kSounds},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "volume", .name = "Volume", .type = ArgType::Int, .min = 0, .max = 10},
};

// The raw query value trimmed, then decoded; none when absent or empty as written.
std::optional<std::string> trimmed_query_text(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(trim_text(*raw));
}

// True when the option is present and has text; an absent and an empty option are treated alike
// when the request is built.
bool nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace bark

// constinit demands initialisation at compile time, so the table is ready before any start-up code
// in another file can read it. The parser and the plan also take the service name for their errors
// from here.
constinit const ServiceDetails bark_details = {
    .id = "bark",
    .name = "Bark",
    .schemes = bark::kSchemes,
    .service_url = bark::kHomePage,
    .constructor = construct_service<Bark, parse_bark_url>,
    .formats = bark::kFormats,
    .templates = bark::kTemplates,
    .tokens = bark::kTokens,
    .params = bark::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// Options that cannot be read as a number are dropped, while a bad host, port or encryption key
// ends parsing with an error. An empty device list is accepted here and refused later by
// build_plan.
Result<Bark> parse_bark_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, bark_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Bark bark;

  // Devices come from the path first and then from "to"; both sources add up, neither replaces the
  // other.
  std::vector<std::string> devices = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) devices.push_back(std::move(item));

  bark.category = bark::trimmed_query_text(url, "category");
  bark.group = bark::trimmed_query_text(url, "group");
  const auto badge = bark::trimmed_query_text(url, "badge");
  const auto volume = bark::trimmed_query_text(url, "volume");
  const auto level = bark::trimmed_query_text(url, "level");
  bark.click = bark::trimmed_query_text(url, "click");
  const auto sound = bark::trimmed_query_text(url, "sound");
  bark.icon = bark::trimmed_query_text(url, "icon");

  bark.include_image = arg_flag_or_false(bark_details, url, "image");
  bark.call = arg_flag(bark_details, url, "call");
  const auto key = arg_decoded(bark_details, url, "key");

  // Text that is not a number, or a negative one, leaves the badge unset: "-1" is ignored, "0" is
  // stored.
  if (badge)
    if (const auto n = text_to_int(*badge); n && *n >= 0) bark.badge = *n;
  // Sound and level are stored as string_view, so the lookup result has to refer to the static
  // tables and not to the local text, which is gone when this function returns.
  if (sound)
    bark.sound =
        prefix_lookup_word(bark::kSounds, *sound, {.direction = PrefixDirection::ValueStartsKey});
  if (volume) bark.volume = text_to_int(*volume);
  // The table holds the mixed-case "timeSensitive", so this lookup turns lower_case off, unlike
  // the one for sounds.
  if (level)
    bark.level = prefix_lookup_word(
        bark::kLevels, *level,
        {.direction = PrefixDirection::ValueStartsKey, .lower_case = false, .value_chars = 1});

  // The ASCII test comes first so that one character is one byte and size() counts characters, as
  // the error text promises. The three lengths are the AES key sizes: 16 bytes for AES-128, 24 for
  // AES-192 and 32 for AES-256.
  if (key) {
    for (const unsigned char c : *key)
      if (c >= 0x80)
        return std::unexpected(NotifyError::config(
            bark_details.name, "the Bark encryption key must contain only ASCII characters"));
    if (key->size() != 16 && key->size() != 24 && key->size() != 32)
      return std::unexpected(NotifyError::config(
          bark_details.name,
          "the Bark encryption key must contain exactly 16, 24, or 32 ASCII characters"));
    bark.key = Secret(*key);
  }

  // The address is put together in order: scheme, decoded host, optional port, fixed path. Port
  // 8080 adds ":8080" before "/push"; without a port nothing is added.
  bark.notify_url = url.secure ? "https://" : "http://";
  bark.notify_url += percent_decode(url.host);
  if (url.port) bark.notify_url += fmt::format(":{}", *url.port);
  bark.notify_url += "/push";

  // An empty user counts as no user, which switches off basic authentication in
  // build_bark_request. An empty password is kept as it is.
  if (url.user && !url.user->empty()) bark.user = percent_decode(*url.user);
  if (url.password) bark.password = Secret(percent_decode(*url.password));
  // Deduplication waits until both sources are joined, so a device named in the path and again in
  // "to" gets one request.
  bark.targets = unique_items(devices);
  return bark;
}

// Device keys are secrets, so just their number is passed to the output.
std::string Bark::debug() const {
  DebugStruct out("Bark");
  out.field("notify_url", notify_url)
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("targets", debug_secret_list(targets.size()))
      .field("include_image", include_image)
      .raw("sound", debug_optional(sound))
      .field("category", category)
      .field("group", group)
      .raw("level", debug_optional(level))
      .field("click", click)
      .raw("badge", debug_optional(badge))
      .raw("volume", debug_optional(volume))
      .field("icon", icon)
      .field("call", call)
      .raw("key", debug_optional(key));
  return out.finish();
}

// The field list is built once and shared by all devices; the device key is added later, per
// request. A missing option adds no member, so the order of the calls below is also the order
// inside a sealed message.
PlanStep Bark::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::config(bark_details.name, "there are no Bark devices to notify"));
  BarkFields fields;
  // An empty title is replaced by the application description, so the title member is written in
  // either case.
  fields.emplace_back("title", message.title.empty() ? context.asset.app_desc : message.title);
  // The member name tells the server how to treat the text. The value is a placeholder;
  // message.body itself is handed to build_bark_request below.
  fields.emplace_back(message.body_format == BodyFormat::Markdown ? "markdown" : "body",
                      std::string(BODY_TEXT_PLACEHOLDER));
  // An icon from the URL wins over the image for the notification type. If neither yields an
  // address, the member is left out.
  if (bark::nonempty(icon)) {
    fields.emplace_back("icon", *icon);
  } else if (include_image) {
    if (auto image = asset_image_url(context.asset, message.notify_type, 2))
      fields.emplace_back("icon", std::move(*image));
  }
  if (sound) fields.emplace_back("sound", std::string(*sound));
  if (bark::nonempty(click)) fields.emplace_back("url", *click);
  // Zero is treated as not set, here and for the volume below: a badge of 0 is not sent, a badge
  // of 3 is.
  if (badge && *badge != 0) fields.emplace_back("badge", *badge);
  if (level) fields.emplace_back("level", std::string(*level));
  if (bark::nonempty(category)) fields.emplace_back("category", *category);
  if (bark::nonempty(group)) fields.emplace_back("group", *group);
  if (volume && *volume != 0) fields.emplace_back("volume", *volume);
  if (call) fields.emplace_back("call", 1);

  std::vector<PlanStep> steps;
  steps.reserve(targets.size());
  for (const auto& device : targets)
    steps.push_back(build_bark_request(*this, device, fields, message.body, context));
  return PlanStep::all(std::move(steps));
}

// The body has to be merged into the JSON text before encryption, because nothing can be filled in
// once it is ciphertext. The device key stays outside the sealed part.
std::optional<nlohmann::json> seal_bark_fields(std::string_view key, const BarkFields& fields,
                                               std::string_view body, std::string_view nonce_bytes,
                                               const std::string& device_key) {
  // Base64 turns 9 bytes into exactly 12 characters without padding (72 bits in groups of 6).
  // Those 12 characters serve as the 12-byte GCM nonce and are also sent as "iv", so both sides
  // must use the text itself, not the decoded bytes.
  const std::string iv = base64url_encode(nonce_bytes);
  // Members in list order, not sorted: the app reads the object as written.
  nlohmann::ordered_json plain = nlohmann::ordered_json::object();
  for (const auto& [name, value] : fields) plain[std::string(name)] = value;
  const std::string plaintext = json_to_string(plain, body);
  auto sealed = aes_gcm_seal(key, iv, plaintext);
  if (!sealed) return std::nullopt;
  nlohmann::json object = nlohmann::json::object();
  object["ciphertext"] = base64_encode(*sealed);
  object["device_key"] = device_key;
  object["iv"] = iv;
  return object;
}

// A failed encryption becomes a failed step with the device's label, so the steps of the other
// devices stay in the plan.
PlanStep build_bark_request(const Bark& bark, const std::string& device_key,
                            const BarkFields& fields, std::string_view body,
                            const SendContext& context) {
  // Device keys are secrets: the label names the device by its place in the sorted list.
  std::size_t position = 0;
  while (position < bark.targets.size() && bark.targets[position] != device_key) ++position;
  // The position counts from zero and the label from one, so the first device is "device 1".
  std::string label = fmt::format("device {}", position + 1);

  nlohmann::json object;
  if (bark.key) {
    // Fresh random bytes are drawn for each device, since GCM loses its protection when a nonce
    // repeats under the same key.
    std::array<std::uint8_t, 9> nonce{};
    context.env->fill_random(nonce);
    auto sealed = seal_bark_fields(
        bark.key->expose(), fields, body,
        std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()), device_key);
    if (!sealed)
      return labelled_request_step(
          PlanStep::failed(NotifyError::service("failed to encrypt Bark notification")),
          std::move(label));
    object = std::move(*sealed);
  } else {
    // This object type sorts its members by name, so the list order is kept in the sealed form
    // alone.
    object = nlohmann::json::object();
    object["device_key"] = device_key;
    for (const auto& [name, value] : fields) object[std::string(name)] = value;
  }
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, bark.notify_url);
  request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
  request = json_body(std::move(request), object, body);
  // A password without a user is not sent; a user without a password goes out with an empty one.
  if (bark.user)
    request = basic_auth(std::move(request), *bark.user,
                         bark.password ? bark.password->expose() : std::string());
  static constexpr std::uint16_t kAccepted[] = {200};
  return labelled_request_step(expect_status(std::move(request), kAccepted), std::move(label));
}

}  // namespace tidewing::services
