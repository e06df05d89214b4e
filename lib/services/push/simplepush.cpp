/*
 * Turns a Simplepush URL into a shared configuration, and a message into one task per topic or
 * member, or a single task when none is named. simplepush_target_step decides where the encryption
 * key comes from: organization keys, a key derived from the password, or none.
 * build_simplepush_task then seals and posts the content, and handle_simplepush_task starts the
 * attachment uploads the answer asks for. Config, cache and message are held by shared pointers so
 * the response callbacks can use them; the cache's mutex guards the stored salt and organization
 * keys.
 */
#include "services/push/simplepush.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace simplepush {

constexpr std::string_view kSchemes[] = {"spush", "simplepush"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kHomePage = "https://simplepush.io/";
constexpr std::string_view kTemplates[] = {"{schema}://{token}", "{schema}://{token}/{targets}",
                                           "{schema}://{password}@{token}",
                                           "{schema}://{password}@{token}/{targets}"};
constexpr std::string_view kTargetGroups[] = {"target_member", "target_topic"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kPriorities[] = {"1", "2", "3", "4", "5"};
constexpr std::size_t kMaxLinks = 25;

constexpr ArgSpec kTokens[] = {
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "target_member", .name = "Target Member", .type = ArgType::String, .prefix = "@"},
    {.key = "target_topic", .name = "Target Topic", .type = ArgType::String},
    targets_arg(kTargetGroups),
    {.key = "token",
     .name = "API Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "broadcast", .name = "Broadcast", .type = ArgType::Bool, .default_value = "no"},
    {.key = "critical_volume", .name = "Volume", .type = ArgType::Float, .min = 0, .max = 1},
    {.key = "links", .name = "Link", .type = ArgType::List, .delim = ", "},
    {.key = "priority", .name = "Priority", .type = ArgType::Choice, .values = kPriorities},
    {.key = "shared", .name = "Shared", .type = ArgType::Bool, .default_value = "no"},
    {.key = "sptag", .name = "Tag", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "topic_auth_token", .name = "Auth Token", .type = ArgType::String, .secret = true},
};

// Rows are word beginnings. `min` (1) and `max` (5) share their first letter, so those rows need
// two; elsewhere one is enough, as in `high` for 4 or `normal` for 3.
constexpr PrefixEntry<std::uint8_t> kPriorityWords[] = {
    {"mi", 1}, {"l", 2}, {"d", 3}, {"n", 3}, {"h", 4}, {"c", 5}, {"e", 5}, {"ma", 5},
};

// A function-local static is built once, on first use, and C++ makes that safe when several
// threads arrive together.
const Regex& whitespace_run() {
  static const Regex re = Regex::fixed(R"(\s+)");
  return re;
}
const Regex& upload_url_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^https?://[^/?#\s]+)");
  return re;
}

PlanStep service_failure(std::string_view text) {
  return PlanStep::failed(NotifyError::service(std::string(text)));
}

// A missing key and an empty value both give none, so callers need not tell them apart.
std::optional<std::string> decoded_query(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(*raw);
}

// Text of nothing but white space counts as not given.
std::optional<std::string> nonempty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_text(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// One attachment of the message as the task lists it.
struct LocalAttachment {
  std::string name;
  std::string mime;
  // May be null; the readers below treat that as empty content.
  SharedBytes data;
};

// The plan's own copy of what it needs from the message. Callbacks run after build_plan has
// returned, so they can't refer to its arguments.
struct MessageContext {
  std::string title;
  std::string body;
  std::vector<LocalAttachment> attachments;
  std::string user_agent;
  EnvHandle env;
  bool markdown = false;
};

struct Entry {
  // None means the task names no target: a broadcast, or a plain send with an ordinary token.
  std::optional<std::string> kind;  // "topic" or "member"
  std::string text;
};

// Callbacks capture this by value. Copying it copies three pointers, so the steps of one plan work
// on the same config, cache and message.
struct Shared {
  std::shared_ptr<const SimplepushConfig> config;
  std::shared_ptr<SimplepushKeyCache> cache;
  std::shared_ptr<const MessageContext> message;
};

// An integration token goes out as a Bearer credential, an ordinary one in the API-Token header.
// For an integration, `credential` is just the part before the dot; the secret after it is not
// sent here.
OutgoingRequest with_auth(const SimplepushConfig& config, OutgoingRequest request) {
  if (config.integration)
    return append_header(std::move(request), "Authorization",
                         fmt::format("Bearer {}", config.credential));
  return append_header(std::move(request), "API-Token", config.credential);
}

// Adds the account credential, so use it for calls to the Simplepush API and not for the presigned
// upload address.
OutgoingRequest api_request(const Shared& s, HttpMethod method, std::string_view path) {
  OutgoingRequest request = new_request(method, fmt::format("{}{}", kSimplepushApiBase, path));
  request = append_header(std::move(request), "User-Agent", s.message->user_agent);
  return with_auth(*s.config, std::move(request));
}

OutgoingRequest attachment_request(const Shared& s, const std::string& id,
                                   std::string_view action) {
  return api_request(s, HttpMethod::Post, fmt::format("/v1/attachments/{}/{}", id, action));
}

bool status_ok(const HttpResponse& response) {
  return response.status == 200 || response.status == 201 || response.status == 204;
}

// After a failed stage: tell the service, then report the stage's text.
PlanStep failed_attachment(const Shared& s, const std::string& id, std::string_view text) {
  OutgoingRequest request = attachment_request(s, id, "failed");
  static constexpr std::uint16_t kAccepted[] = {200, 201};
  std::vector<PlanStep> steps;
  // The report to the service goes first and a fixed failure follows, so the stage's error is part
  // of the result even when the service accepts the report.
  steps.push_back(PlanStep::request(expect_status(std::move(request), kAccepted)));
  steps.push_back(service_failure(text));
  return PlanStep::all(std::move(steps));
}

// Runs one attachment through three stages: ask for an upload address, PUT the bytes, mark the
// upload complete. Each stage starts from the previous one's callback. Once the id is known, a
// failing stage goes through failed_attachment; before that there is no id to report against, so
// the error is returned directly.
PlanStep upload_chain(const Shared& s, const nlohmann::json& item, SharedBytes content) {
  if (!item.is_object()) return service_failure("Simplepush returned an unusable attachment");
  const auto id_value = item.find("id");
  const auto id = id_value == item.end() ? std::nullopt : json_text_if_truthy(*id_value);
  // The id becomes part of the path of the later calls, so an empty string or a boolean is refused
  // even though JSON allows it there.
  if (!id || (id_value->is_string() && id->empty()) || id_value->is_boolean())
    return service_failure("Simplepush returned no attachment id");
  return PlanStep::request(
      attachment_request(s, *id, "upload-url"),
      [s, id = *id, content = std::move(content)](Result<HttpResponse> sent) -> PlanStep {
        // Stays empty unless the status, the JSON object, the string type and the URL form all
        // hold, so a failure at any of these points ends in the one error below.
        std::optional<std::string> put_url;
        if (sent && status_ok(*sent))
          if (const auto body = response_json(*sent); body && body->is_object())
            if (const auto url = body->find("presignedPutUrl");
                url != body->end() && url->is_string() &&
                upload_url_pattern().match_at(url->get_ref<const std::string&>()))
              put_url = url->get<std::string>();
        if (!put_url)
          return failed_attachment(s, id, "Simplepush attachment could not be presigned");
        // The presigned URL carries its own authorisation: no credential of the account.
        OutgoingRequest put = new_request(HttpMethod::Put, *put_url);
        // The upload is typed as plain bytes whatever the file is; the attachment's own type was
        // already sent as `contentType` in the task.
        put = append_header(std::move(put), "Content-Type", "application/octet-stream");
        // These are the bytes the task declared by size and checksum, already sealed when a key is
        // in use.
        put = set_body_bytes(std::move(put), content);
        return PlanStep::request(
            std::move(put), [s, id](Result<HttpResponse> uploaded) -> PlanStep {
              if (!uploaded || !status_ok(*uploaded))
                return failed_attachment(s, id, "Simplepush attachment upload failed");
              // Completion is requested only after the PUT has succeeded.
              return PlanStep::request(attachment_request(s, id, "complete"),
                                       [s, id](Result<HttpResponse> completed) -> PlanStep {
                                         if (!completed || !status_ok(*completed))
                                           return failed_attachment(
                                               s, id,
                                               "Simplepush attachment could not be completed");
                                         return PlanStep::done();
                                       });
            });
      });
}

PlanStep handle_simplepush_task(Result<HttpResponse> sent, const Shared& s,
                                std::vector<SharedBytes> contents) {
  static constexpr std::uint16_t kAccepted[] = {200, 201};
  // Must come first: the response is dereferenced below, which is valid only when the request
  // produced one.
  if (auto ok = check_status(sent, kAccepted); !ok) return PlanStep::failed(ok.error());
  std::vector<PlanStep> chains;
  const auto body = response_json(*sent);
  if (body && body->is_object()) {
    const auto listed = body->find("attachments");
    if (listed != body->end() && json_truthy(*listed)) {
      if (!listed->is_array()) return service_failure("Simplepush returned unusable attachments");
      // Entries and contents are matched by position, so `contents` must keep the order of the
      // task's `files`. The smaller count keeps both indexes in range.
      const std::size_t n = std::min(listed->size(), contents.size());
      for (std::size_t i = 0; i < n; ++i)
        chains.push_back(upload_chain(s, (*listed)[i], contents[i]));
    }
  }
  // An answer without attachments leaves this list empty; the task itself has been accepted by
  // then.
  return PlanStep::all(std::move(chains));
}

// Builds and posts the task for one entry; without a key everything goes as plain text. The order
// matters: choose the texts, seal them, check the sealed lengths, then describe the files from the
// sealed bytes.
PlanStep build_simplepush_task(const Shared& s, const Entry& entry,
                               const std::optional<SimplepushKey>& key) {
  const SimplepushConfig& config = *s.config;
  const MessageContext& message = *s.message;
  nlohmann::json task = nlohmann::json::object();
  // The kind doubles as the JSON member name, giving for example `{"topic": "news"}` or
  // `{"member": "ann"}`.
  if (entry.kind) task[*entry.kind] = entry.text;
  if (config.broadcast) task["broadcast"] = true;
  if (config.shared) task["shared"] = true;
  // An empty kind compares unequal to "topic", so the token is left out for members and untargeted
  // sends.
  if (entry.kind == "topic" && config.topic_auth_token)
    task["topicAuthToken"] = *config.topic_auth_token;
  if (config.priority) task["priority"] = *config.priority;
  if (config.critical_volume) task["criticalVolume"] = *config.critical_volume;
  // Set only for a real body: a title or file names standing in as content are not marked as
  // Markdown.
  if (!message.body.empty() && message.markdown) task["contentFormat"] = "markdown";

  // A message without a body sends its title as the content and no title. With neither, the
  // attachment names stand in, as in `a.png, b.pdf`.
  std::string title, content;
  if (!message.body.empty()) {
    title = message.title;
    content = message.body;
  } else if (!message.title.empty()) {
    content = message.title;
  } else {
    for (const auto& a : message.attachments) content += (content.empty() ? "" : ", ") + a.name;
  }
  std::string tag = config.sptag.value_or("");
  std::vector<std::string> links = config.links;
  // Copies the shared pointers, not the bytes. Sealing below replaces pointers in this list, so
  // the message's originals stay intact for the other entries.
  std::vector<SharedBytes> contents;
  for (const auto& a : message.attachments) contents.push_back(a.data);

  if (key) {
    const auto seal = [&](std::string& text) {
      // Empty text is left empty rather than sealed, so the emptiness checks further down still
      // omit the field.
      if (text.empty()) return true;
      auto sealed = seal_simplepush_text(text, key->key, *message.env);
      if (!sealed) return false;
      text = std::move(*sealed);
      return true;
    };
    bool ok = seal(title) && seal(content) && seal(tag);
    // Once one text has failed, `ok` stops the remaining links from being sealed, and the whole
    // task is given up rather than sent partly in plain text.
    for (auto& link : links) ok = ok && seal(link);
    for (auto& data : contents) {
      if (!ok) break;
      auto sealed = seal_simplepush_bytes(data ? std::string_view(*data) : std::string_view(),
                                          key->key, *message.env);
      ok = sealed.has_value();
      if (ok) data = make_shared_bytes(std::move(*sealed));
    }
    if (!ok) return service_failure("Simplepush encryption failed");
    // The limits of 300 and 7000 in simplepush_details apply before encryption. Sealed text is
    // longer, so title and content are measured again here, in bytes.
    if (title.size() > 500)
      return PlanStep::failed(
          NotifyError::invalid_message("the Simplepush title is too long once encrypted"));
    if (content.size() > 10000)
      return PlanStep::failed(
          NotifyError::invalid_message("the Simplepush content is too long once encrypted"));
  }
  if (!title.empty()) task["title"] = title;
  if (!content.empty()) task["content"] = content;
  if (!tag.empty()) task["tag"] = tag;
  if (!links.empty()) task["links"] = links;
  if (!message.attachments.empty()) {
    nlohmann::json files = nlohmann::json::array();
    // Size and checksum come from `contents`, not from the message: with a key those are the
    // sealed bytes, and they must describe what the upload later sends.
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const std::string_view data =
          contents[i] ? std::string_view(*contents[i]) : std::string_view();
      files.push_back({{"filename", message.attachments[i].name},
                       {"contentType", message.attachments[i].mime},
                       {"size", data.size()},
                       {"checksumSha256", base64_encode(sha256_digest(data))}});
    }
    task["files"] = std::move(files);
  }
  // Added only with a key, so a plain task carries no encryption member.
  if (key) task["encryption"] = simplepush_descriptor(*key);

  OutgoingRequest request =
      json_value_body(api_request(s, HttpMethod::Post, "/v1/tasks/json"), task);
  // The callback owns the contents until the answer arrives. It is mutable because it moves them
  // on to the handler, which means it can serve one answer only.
  return PlanStep::request(std::move(request),
                           [s, contents = std::move(contents)](Result<HttpResponse> sent) mutable {
                             return handle_simplepush_task(std::move(sent), s, std::move(contents));
                           });
}

// An empty table means the organization doesn't use encryption, and the task goes out plain.
PlanStep task_with_org_keys(const Shared& s, const Entry& entry,
                            const std::map<std::int64_t, std::string>& table) {
  if (table.empty()) return build_simplepush_task(s, entry, std::nullopt);
  // The map is ordered by version, so its last element is the newest key: versions 1, 2 and 5 give
  // 5.
  const auto& [version, key] = *table.rbegin();
  return build_simplepush_task(s, entry, SimplepushKey{key, false, {}, version});
}

// Needs a configured password; simplepush_target_step sends entries without one elsewhere before a
// salt is looked up.
PlanStep task_with_salt(const Shared& s, const Entry& entry, const std::string& salt) {
  auto key = derive_simplepush_key(s.config->password, *s.cache, salt);
  if (!key) return PlanStep::failed(std::move(key.error()));
  return build_simplepush_task(s, entry, *key);
}

std::optional<nlohmann::json> json_object_body(const HttpResponse& response) {
  auto body = response_json(response);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

// Takes the scopes in three shapes: an object with a `send` member, a list such as `["read",
// "send"]`, or a text such as `read send`. Any other JSON type grants nothing.
bool grants_send(const nlohmann::json& scopes) {
  if (scopes.is_object()) return scopes.contains("send");
  if (scopes.is_array())
    return std::any_of(scopes.begin(), scopes.end(), [](const auto& s) { return s == "send"; });
  if (scopes.is_string())
    return scopes.get_ref<const std::string&>().find("send") != std::string::npos;
  return false;
}

// Checks the answer to the key lookup, opens the organization's keys and carries on with the
// entry. The cache is written only after every check has passed, so a failed lookup isn't
// remembered and a later step asks again.
PlanStep open_simplepush_org_keys(Result<HttpResponse> sent, const Shared& s, const Entry& entry) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto body = json_object_body(*sent);
  if (!body) return service_failure("Simplepush returned an unreadable response");
  const auto scopes = body->find("scopes");
  if (scopes == body->end() || !grants_send(*scopes))
    return service_failure("the Simplepush integration token lacks the send scope");
  // Stays empty when encryption is not enabled, and is cached in that state too, so the lookup is
  // not repeated.
  std::map<std::int64_t, std::string> table;
  const auto enabled = body->find("enabled");
  if (enabled != body->end() && json_truthy(*enabled)) {
    const auto wrapped = body->find("wrappedKeys");
    // Encryption switched on without any keys is an error; falling through with an empty table
    // would send the message in plain text.
    if (wrapped == body->end() || !json_truthy(*wrapped))
      return service_failure(
          "the Simplepush organization holds no keys for this integration token");
    auto opened = open_wrapped_keys(s.config->integration_secret, *body);
    if (!opened)
      return service_failure(
          "could not open the Simplepush organization keys with this integration token");
    table = std::move(*opened);
  }
  {
    // The lock covers the assignment alone and ends before the task is built.
    std::lock_guard lock(s.cache->mutex);
    s.cache->org_keys = table;
  }
  return task_with_org_keys(s, entry, table);
}

// Reads the account's password salt, stores it for later entries and continues with this one. As
// with the organization keys, nothing is cached on a failed answer.
PlanStep handle_simplepush_salt(Result<HttpResponse> sent, const Shared& s, const Entry& entry) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto body = json_object_body(*sent);
  if (!body) return service_failure("Simplepush returned an unreadable response");
  const auto salt = body->find("passwordSalt");
  if (salt == body->end() || !json_truthy(*salt))
    return service_failure("Simplepush returned no password salt");
  // Reached by a value such as a number, which is present but can't serve as a salt; an absent or
  // empty one has its own message above.
  if (!salt->is_string()) return service_failure("Simplepush returned an unusable password salt");
  const std::string text = salt->get<std::string>();
  {
    // Released at the end of the block, before task_with_salt hands the same cache to the key
    // derivation.
    std::lock_guard lock(s.cache->mutex);
    s.cache->password_salt = text;
  }
  return task_with_salt(s, entry, text);
}

OutgoingRequest lookup_request(const Shared& s, std::string_view path) {
  return append_header(api_request(s, HttpMethod::Get, path), "Accept", "application/json");
}

// Picks the route to a key. An integration uses the organization keys, cached or fetched; without
// a password the task is plain; a topic is salted with its own name; what remains uses the
// account's salt, cached or fetched.
PlanStep simplepush_target_step(const Shared& s, const Entry& entry) {
  const SimplepushConfig& config = *s.config;
  if (config.integration) {
    // Two kinds of empty are kept apart: no value means the keys were never fetched, an empty map
    // means they were and encryption is off.
    std::optional<std::map<std::int64_t, std::string>> cached;
    {
      std::lock_guard lock(s.cache->mutex);
      // Copied under the lock and used after it. Entries that get here before the first answer is
      // stored each send their own lookup.
      cached = s.cache->org_keys;
    }
    if (cached) return task_with_org_keys(s, entry, *cached);
    return PlanStep::request(lookup_request(s, "/v1/org/integration/keys"),
                             [s, entry](Result<HttpResponse> sent) {
                               return open_simplepush_org_keys(std::move(sent), s, entry);
                             });
  }
  if (!config.password) return build_simplepush_task(s, entry, std::nullopt);
  // The topic name is the salt, so no request to the service is needed.
  if (entry.kind == "topic") return task_with_salt(s, entry, entry.text);
  std::optional<std::string> salt;
  {
    std::lock_guard lock(s.cache->mutex);
    salt = s.cache->password_salt;
  }
  if (salt) return task_with_salt(s, entry, *salt);
  return PlanStep::request(lookup_request(s, "/v1/user"), [s, entry](Result<HttpResponse> sent) {
    return handle_simplepush_salt(std::move(sent), s, entry);
  });
}

}  // namespace simplepush

// The title and body limits are those of the text before encryption; attachments are accepted.
constinit const ServiceDetails simplepush_details = {
    .id = "simplepush",
    .name = "Simplepush",
    .schemes = simplepush::kSchemes,
    .service_url = simplepush::kHomePage,
    .constructor = construct_service<SimplePush, parse_simplepush_url>,
    .formats = simplepush::kFormats,
    .templates = simplepush::kTemplates,
    .tokens = simplepush::kTokens,
    .params = simplepush::kParams,
    .title_maxlen = 300,
    .body_maxlen = 7000,
    .attachments = true,
};

// Reads the URL into one SimplepushConfig, failing at the first rule that is broken. The token
// comes before the targets because its kind decides which targets are allowed, and the priority
// before the volume, which depends on it.
Result<SimplePush> parse_simplepush_url(const ParsedUrl& url) {
  auto config = std::make_shared<SimplepushConfig>();
  const std::string token = percent_decode(url.host);
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  std::optional<std::string> password;
  // Decoded twice, so `%2540` becomes `%40` and then `@`. A literal percent sign in a password
  // therefore has to be escaped twice.
  if (url.user) password = percent_decode(percent_decode(*url.user));
  // A non-empty `password` in the query replaces the one in the user position.
  if (const auto raw = query_value(url, "password"); raw && !raw->empty())
    password = percent_decode(percent_decode(*raw));
  // An empty password counts as none, which means sending without encryption.
  if (password && password->empty()) password.reset();
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) targets.push_back(std::move(item));

  const auto priority = simplepush::decoded_query(url, "priority");
  const auto volume = simplepush::decoded_query(url, "critical_volume");
  const auto sptag = simplepush::decoded_query(url, "sptag");
  const auto links = simplepush::decoded_query(url, "links");
  const auto topic_auth = simplepush::decoded_query(url, "topic_auth_token");
  const auto flag = [&](std::string_view key) {
    const auto raw = query_value(url, key);
    return raw && !raw->empty() && text_to_bool(*raw, false);
  };
  config->broadcast = flag("broadcast");
  config->shared = flag("shared");

  const auto checked = regex_check(token, R"(\s*[^\s]+)", "i");
  if (!checked)
    return std::unexpected(
        config_error(simplepush_details, "an invalid Simplepush API Token was specified"));
  if (checked->starts_with(kSimplepushIntegrationPrefix)) {
    config->integration = true;
    // An integration token is the prefix and a name, a dot, then a base64 secret. The name part
    // identifies the sender to the API; the secret is kept apart to open the organization's keys.
    const auto dot = checked->find('.');
    std::optional<std::string> secret;
    if (dot != std::string::npos)
      secret = base64_decode_unpadded(std::string_view(*checked).substr(dot + 1));
    config->credential = checked->substr(0, dot);
    // Without a dot there is no secret and the token is refused here. The secret must decode to
    // exactly 32 bytes, and something must follow the prefix.
    if (!secret || secret->size() != 32 ||
        config->credential.size() <= kSimplepushIntegrationPrefix.size())
      return std::unexpected(config_error(simplepush_details,
                                          "an invalid Simplepush integration token was specified"));
    config->integration_secret = std::move(secret);
  } else {
    config->credential = *checked;
  }

  for (const auto& target : targets) {
    for (const auto part : list_pattern(ListPattern::BracketRun).split(target)) {
      if (part.empty()) continue;
      // `@ann` is the member `ann` and `news` is a topic; an `@` with nothing behind it is an
      // error.
      if (part.starts_with('@')) {
        const std::string member(trim_text(part.substr(1)));
        if (member.empty())
          return std::unexpected(
              config_error(simplepush_details, "an invalid Simplepush member was specified"));
        config->members.push_back(member);
      } else {
        config->topics.push_back(std::string(part));
      }
    }
  }
  const bool named = !config->topics.empty() || !config->members.empty();
  // An integration needs either named targets or broadcast, never both, and takes no password. So
  // an integration entry without a target is always a broadcast, and simplepush_target_step may
  // test for the integration before the password.
  if (config->integration) {
    if (!config->broadcast && !named)
      return std::unexpected(
          config_error(simplepush_details,
                       "a Simplepush organization send requires a topic, a member or broadcast"));
    if (config->broadcast && named)
      return std::unexpected(config_error(
          simplepush_details, "a Simplepush broadcast can not be combined with topics or members"));
    if (password)
      return std::unexpected(
          config_error(simplepush_details,
                       "Simplepush organization sends can not be encrypted with a password"));
  } else if (!config->members.empty() || config->broadcast) {
    return std::unexpected(
        config_error(simplepush_details,
                     "Simplepush members and broadcast require an organization integration token"));
  }

  if (priority) {
    const std::string word = utf8::to_ascii_lower(trim_text(*priority));
    if (!word.empty()) {
      std::optional<std::uint8_t> value;
      // Only a single digit from 1 to 5 counts as a number. `10` starts with a digit but is too
      // long, so it skips both branches and is refused, while a word goes to the prefix table.
      if (word.size() == 1 && word[0] >= '1' && word[0] <= '5') {
        value = static_cast<std::uint8_t>(word[0] - '0');
      } else if (!(word[0] >= '0' && word[0] <= '9')) {
        value = prefix_lookup<std::uint8_t>(simplepush::kPriorityWords, word);
      }
      if (!value)
        return std::unexpected(
            config_error(simplepush_details, "an invalid Simplepush priority was specified"));
      config->priority = value;
    }
  }
  if (volume) {
    const std::string text(trim_text(*volume));
    if (!text.empty()) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // The whole text must be a number, so `0.5x` fails, and `nan` and `inf` are caught by
      // isfinite. The range leaves out 0 and includes 1.
      if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > 1)
        return std::unexpected(
            config_error(simplepush_details,
                         "an invalid Simplepush critical volume was specified; it must "
                         "be greater than 0 and at most 1"));
      // An unset priority is also unequal to 5, so a volume given alone is refused.
      if (config->priority != 5)
        return std::unexpected(
            config_error(simplepush_details, "the Simplepush critical volume requires priority 5"));
      config->critical_volume = value;
    }
  }
  // Links are separated by white space after decoding, so `links=a%20b` gives two. Empty pieces
  // are dropped before the count is checked.
  if (links)
    for (const auto part : simplepush::whitespace_run().split(*links))
      if (!part.empty()) config->links.emplace_back(part);
  if (config->links.size() > simplepush::kMaxLinks)
    return std::unexpected(
        config_error(simplepush_details, "at most 25 Simplepush links can be specified"));
  config->sptag = simplepush::nonempty_trimmed(sptag);
  config->topic_auth_token = simplepush::nonempty_trimmed(topic_auth);
  config->password = std::move(password);

  SimplePush service;
  service.config = std::move(config);
  return service;
}

// Token and password are printed as fixed masks; the output shows whether a password is set but
// nothing of its text.
std::string SimplePush::debug() const {
  DebugStruct out("SimplePush");
  out.field("integration", config->integration)
      .raw("credential", "\"***\"")
      .raw("password", config->password ? "Some(\"***\")" : "None")
      .raw("topics", debug_list(config->topics))
      .raw("members", debug_list(config->members))
      .field("broadcast", config->broadcast);
  return out.finish();
}

PlanStep SimplePush::build_plan(const PreparedMessage& message, const SendContext& context) const {
  auto ctx = std::make_shared<simplepush::MessageContext>();
  ctx->title = message.title;
  ctx->body = message.body;
  ctx->user_agent = context.asset.app_id;
  ctx->env = context.env;
  ctx->markdown = message.body_format == BodyFormat::Markdown;
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    // Unnamed files are numbered by position from 1, so a nameless first attachment becomes
    // `file001.dat`.
    ctx->attachments.push_back({a.name.empty() ? fmt::format("file{:03}.dat", i + 1) : a.name,
                                a.mime.empty() ? std::string("application/octet-stream") : a.mime,
                                a.data});
  }
  // Takes over `ctx`, which is null from here on; it has to be complete by now.
  const simplepush::Shared shared{config, cache, std::move(ctx)};
  std::vector<simplepush::Entry> entries;
  for (const auto& topic : config->topics) entries.push_back({"topic", topic});
  for (const auto& member : config->members) entries.push_back({"member", member});
  // Without topics or members a single untargeted entry still produces one task.
  if (entries.empty()) entries.push_back({std::nullopt, {}});
  std::vector<PlanStep> steps;
  for (auto& entry : entries) {
    const bool labelled = entry.kind.has_value();
    // Copied before the entry is moved into the deferred step; read afterwards, the text could be
    // gone.
    std::string label = entry.text;
    // Deferring puts the cache lookup at the time the step runs, so a later entry can reuse keys
    // or a salt that an earlier one has fetched.
    PlanStep step = deferred_step([shared, entry = std::move(entry)] {
      return simplepush::simplepush_target_step(shared, entry);
    });
    // Only entries with a topic or member get a label; the untargeted one has no name to show.
    steps.push_back(labelled ? labelled_request_step(std::move(step), std::move(label))
                             : std::move(step));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
