/*
 * Sends mail through Microsoft Graph for an organisation tenant or a personal account. The parser
 * fills one shared config; build_plan copies the message, settles the sender, asking Graph when
 * neither URL nor store tells it, and hands over to compose. From there recipients are served one
 * after another, each starting with a token from the store or the login service. Small attachments
 * travel inside the message, while larger ones turn it into a draft that gets upload sessions and
 * chunks before it is sent. Token, refresh token and looked-up sender are kept in the store, if
 * there is one.
 */
#include "services/email/office365.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"
#include "http/request_url.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace office365 {

constexpr std::string_view kSchemes[] = {"azure", "o365"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
// The two forms without a tenant fit personal mode, where the parser takes no tenant and reads the
// first path item as the client id unless oauth_id gives it.
constexpr std::string_view kTemplates[] = {
    "{schema}://{source}/{tenant}/{client_id}/{secret}",
    "{schema}://{source}/{tenant}/{client_id}/{secret}/{targets}",
    "{schema}://{source}/{client_id}/{secret}",
    "{schema}://{source}/{client_id}/{secret}/{targets}"};
constexpr std::string_view kSetsClient[] = {"client_id"};
constexpr std::string_view kSetsSecret[] = {"secret"};
constexpr std::string_view kSetsSource[] = {"source"};
constexpr std::string_view kModes[] = {"org", "personal"};
constexpr std::string_view kIdPattern = "^[a-z0-9-]+$";
constexpr ArgSpec kTokens[] = {
    {.key = "client_id",
     .name = "Client ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kIdPattern},
    {.key = "secret",
     .name = "Client Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "source",
     .name = "Account Email or Object ID",
     .type = ArgType::String,
     .required = true},
    kMailTargetEmailToken,
    kMailTargetsToken,
    {.key = "tenant",
     .name = "Tenant Domain",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kIdPattern},
};
constexpr ArgSpec kParams[] = {
    kMailBccParam,
    kMailCcParam,
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "org",
     .values = kModes,
     .inferred = true},
    {.key = "oauth_id", .type = ArgType::String, .sets = kSetsClient},
    {.key = "oauth_secret", .type = ArgType::String, .sets = kSetsSecret},
    {.key = "reply_to", .name = "Reply To", .type = ArgType::List, .delim = ", "},
    {.key = "savesent",
     .name = "Save to Sent Items",
     .type = ArgType::Bool,
     .default_value = "yes"},
    kMailToParam,
    {.key = "from", .type = ArgType::String, .sets = kSetsSource},
};

bool accepted(const Result<HttpResponse>& sent) {
  return sent && (sent->status == 200 || sent->status == 201 || sent->status == 202);
}

// The JSON body of an accepted response; a body that is not JSON counts as an empty object.
nlohmann::json body_json(const HttpResponse& response) {
  return response_json(response).value_or(nlohmann::json::object());
}

NotifyError in_token_context(std::string text) {
  return NotifyError{error::Context{
      "token", std::make_shared<const NotifyError>(NotifyError::service(std::move(text)))}};
}

}  // namespace office365

constinit const ServiceDetails office365_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "office365",
    .name = "Office 365",
    .schemes = office365::kSchemes,
    .service_url = "https://office.com",
    .constructor = construct_service<Office365, parse_office365_url>,
    .formats = office365::kFormats,
    .templates = office365::kTemplates,
    .tokens = office365::kTokens,
    .params = office365::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

// Works from both ends of the path: tenant and client id are taken from the front, recipients from
// the back, and what is left in the middle is the secret. The order of the steps matters, since
// each one removes its items before the next looks. Ids and secret are checked only once all of
// them have been collected.
Result<Office365> parse_office365_url(const ParsedUrl& url) {
  const ServiceDetails& details = office365_details;
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  auto config = std::make_shared<Office365Config>();
  std::vector<std::string> items;  // raw, not decoded
  if (url.fullpath) {
    const std::string_view path = *url.fullpath;
    std::size_t pos = 0;
    while (pos < path.size()) {
      // Runs of separators leave no empty items: "/a//b,c" gives a, b and c. The items stay
      // encoded, so that an encoded slash does not split one.
      const std::size_t start = path.find_first_not_of("/ \t\r\n,\\", pos);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(path.find_first_of("/ \t\r\n,\\", start), path.size());
      items.emplace_back(path.substr(start, end - start));
      pos = end;
    }
  }
  // An explicit "from" wins, then user and host joined as an address, then the host alone, which
  // is how an object id can arrive.
  if (const auto from = query_value(url, "from"); from && !from->empty())
    config->source = percent_decode(*from);
  else if (url.user && !url.user->empty())
    config->source = percent_decode(*url.user) + "@" + percent_decode(url.host);
  else
    config->source = percent_decode(url.host);

  const std::string mode = unicode_lower(query_value(url, "mode").value_or(""));
  const auto source_address = e_mail_parse(config->source);
  if (mode == "org") {
    config->personal = false;
  } else if (mode == "personal") {
    config->personal = true;
  } else {
    // Any other mode text, including none, is decided by the domain of the source. A source that
    // is not an address therefore counts as an organisation account.
    const std::string domain = source_address ? utf8::to_ascii_lower(source_address->domain) : "";
    config->personal = source_address && std::find(OFFICE365_CONSUMER_DOMAINS.begin(),
                                                   OFFICE365_CONSUMER_DOMAINS.end(),
                                                   domain) != OFFICE365_CONSUMER_DOMAINS.end();
  }
  const auto take = [&]() -> std::optional<std::string> {
    if (items.empty()) return std::nullopt;
    std::string first = percent_decode(items.front());
    items.erase(items.begin());
    return first;
  };
  std::optional<std::string> tenant;
  // In personal mode nothing is taken here, so the first path item is left for the client id. A
  // tenant given as a query value also leaves the path alone.
  if (!config->personal) {
    if (const auto t = query_value(url, "tenant"); t && !t->empty())
      tenant = percent_decode(*t);
    else
      tenant = take();
  }
  std::optional<std::string> client_id;
  if (const auto id = query_value(url, "oauth_id"); id && !id->empty())
    client_id = percent_decode(*id);
  else
    client_id = take();
  std::vector<std::string> recipient_texts;
  // Stops at the first item from the back that is not an address, as that one belongs to the
  // secret. If ab, cd, x and y remain and only x and y are addresses, ab and cd stay behind and
  // the recipients are collected as y, x.
  while (!items.empty()) {
    std::string decoded = percent_decode(items.back());
    if (!e_mail_parse(decoded)) break;
    recipient_texts.push_back(std::move(decoded));
    items.pop_back();
  }
  std::string secret;
  // A secret that holds slashes was cut up by the path split, so the remaining items are joined
  // again: ab and cd become "ab/cd". When oauth_secret is given, leftover items are not used.
  if (const auto s = arg_decoded(details, url, "oauth_secret"))
    secret = *s;
  else
    secret = fmt::to_string(fmt::join(items, "/"));
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& part : split_plain(*to)) recipient_texts.push_back(std::move(part));

  const auto checked_id =
      client_id ? regex_check(*client_id, office365::kIdPattern, "i") : std::nullopt;
  if (!checked_id) return fail("an invalid Office 365 Client OAuth2 ID was specified");
  if (!regex_check(secret, R"(\s*[^\s]+)", "i"))
    return fail("an invalid Office 365 Client OAuth2 Secret was specified");
  if (!config->personal) {
    const auto checked_tenant =
        tenant ? regex_check(*tenant, office365::kIdPattern, "i") : std::nullopt;
    if (!checked_tenant) return fail("an invalid Office 365 Tenant was specified");
    config->tenant = *checked_tenant;
  }
  config->client_id = *checked_id;
  config->secret = Secret(secret);
  config->save_sent = arg_flag(details, url, "savesent");
  // With no recipient named, the mail goes to the source itself if it is an address. If recipients
  // were named but none of them parses, targets stays empty and build_plan refuses to send; there
  // is no fall back to the source.
  if (recipient_texts.empty()) {
    if (source_address) config->targets.emplace_back("", config->source);
  } else {
    for (const auto& text : recipient_texts)
      for (const auto& part : split_email_list(text))
        if (const auto address = e_mail_parse(part))
          config->targets.emplace_back(address->name, address->full_email);
  }
  config->cc = e_mail_list_add_unique(config->names, query_value(url, "cc").value_or(""));
  config->bcc = e_mail_list_add_unique(config->names, query_value(url, "bcc").value_or(""));
  config->reply_to =
      e_mail_list_add_unique(config->names, query_value(url, "reply_to").value_or(""));
  // build_plan dereferences from_email in personal mode without a test, and this check is what
  // guarantees it is set.
  if (config->personal && !source_address)
    return fail("a valid source email address is required for personal mode");
  if (source_address) {
    config->from_email = source_address->full_email;
    if (!source_address->name.empty()) config->from_name = source_address->name;
  } else {
    // Only a source that is not an address gets this far. The pattern takes hex groups of 8, 4, 4,
    // 4 and 12 digits, and the flag decides in user_lookup whether a failed lookup is fatal.
    static const Regex object_id =
        Regex::fixed("(?i)^[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}$");
    config->source_is_object_id = object_id.full_match(config->source);
  }
  Office365 service;
  service.config = std::move(config);
  return service;
}

std::string Office365::debug() const {
  const Office365Config& c = *config;
  DebugStruct inner("Config");
  inner.field("personal", c.personal)
      .field("source", c.source)
      .field("tenant", c.tenant)
      .field("client_id", c.client_id)
      .field("secret", c.secret)
      .field("save_sent", c.save_sent)
      .raw("targets", debug_pairs(c.targets))
      .raw("cc", debug_list(c.cc))
      .raw("bcc", debug_list(c.bcc))
      .raw("reply_to", debug_list(c.reply_to))
      .raw("names", debug_pairs(c.names))
      .field("from_email", c.from_email)
      .field("from_name", c.from_name)
      .field("source_is_object_id", c.source_is_object_id)
      .field("inline_max", static_cast<std::int64_t>(c.inline_max));
  return "Office365(" + inner.finish() + ")";
}

ServiceIdentity Office365::identity_parts() const {
  // The fixed word azure makes both schemes give the same identity. Recipients and options are
  // left out, so two URLs that differ only in those also match. A personal account has four parts;
  // an organisation adds its tenant as a fifth.
  std::vector<std::string> parts = {"azure", config->source};
  if (!config->personal && config->tenant) parts.push_back(*config->tenant);
  parts.push_back(config->client_id);
  parts.push_back(config->secret.expose());
  return ServiceIdentity::of(std::move(parts));
}

namespace office365 {

// Shared by the handlers of one plan, so a token written by one step is seen by the steps after
// it. store may be empty, and each use tests it first.
struct Office365State {
  std::string user_agent;
  std::optional<std::string> access_token;
  std::shared_ptr<const Office365Config> config;
  StoreHandle store;
};
using State = std::shared_ptr<Office365State>;
using TokenContinuation = std::function<PlanStep(bool)>;

// Calls next with true once state holds a token, or with false when none could be got. A stored
// token leads straight to next without a request; without a store, each call asks the login
// service again. The continuation returns the step to run, so callers must do all work that needs
// the token inside it.
PlanStep acquire_office365_token(const State& state, TokenContinuation next) {
  if (state->store)
    if (auto stored = state->store->get_text("access_token")) {
      state->access_token = std::move(stored);
      return next(true);
    }
  const Office365Config& c = *state->config;
  HeaderList fields;
  std::string url;
  if (!c.personal) {
    url = fmt::format("{}/{}/oauth2/v2.0/token", kMicrosoftLoginBase, c.tenant.value_or(""));
    fields = {{"grant_type", "client_credentials"},
              {"client_id", c.client_id},
              {"client_secret", c.secret.expose()},
              {"scope", fmt::format("{}/.default", kMicrosoftGraphBase)}};
  } else {
    url = fmt::format("{}/consumers/oauth2/v2.0/token", kMicrosoftLoginBase);
    // The secret of a personal account serves as its first refresh token. Later replies may bring
    // a new one, which is saved in the store and preferred here over the text from the URL.
    std::string refresh = c.secret.expose();
    if (state->store)
      if (auto stored = state->store->get_text("refresh_token"); stored && !stored->empty())
        refresh = std::move(*stored);
    fields = {{"grant_type", "refresh_token"},
              {"client_id", c.client_id},
              {"refresh_token", refresh},
              {"scope", fmt::format("{}/Mail.Send offline_access", kMicrosoftGraphBase)}};
  }
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "User-Agent", state->user_agent);
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  request = form_body(std::move(request), fields);
  ResponseHandler handler = [state, next = std::move(next)](Result<HttpResponse> sent) {
    if (!accepted(sent)) return next(false);
    const nlohmann::json body = body_json(*sent);
    // Cleared before the checks, so a reply without a usable expires_in leaves no older token
    // behind.
    state->access_token.reset();
    const auto expires = body.is_object() && body.contains("expires_in")
                             ? json_to_int(body["expires_in"])
                             : std::nullopt;
    if (!expires) return next(false);
    // Saved before the access token is looked at, so it is kept even when the reply brings no
    // access token. body is an object here, as expires was read from it.
    if (state->config->personal && body.contains("refresh_token"))
      if (auto rotated = json_text_if_truthy(body["refresh_token"]); rotated && state->store)
        state->store->set("refresh_token", *rotated);
    const auto token =
        body.contains("access_token") ? json_text_if_truthy(body["access_token"]) : std::nullopt;
    if (state->store) {
      // Ten seconds are held back so that the stored token lapses before the real one: 3600 gives
      // 3590, 11 gives 1, and 10 or less stores nothing and drops an older entry. Even such a
      // short-lived token is still used for the step at hand.
      if (!token || *expires - 10 < 1)
        state->store->remove({"access_token"});
      else
        state->store->set_transient("access_token", *token, std::chrono::seconds(*expires - 10));
    }
    state->access_token = token;
    return next(token.has_value());
  };
  return PlanStep::request(std::move(request), std::move(handler));
}

PlanStep office365_auth_error() {
  return PlanStep::failed(in_token_context("Office 365 authentication failed"));
}

struct Office365Upload {
  std::string name;
  std::string content_type;
  SharedBytes data;
};

// What the recipients of one message have in common, fixed before the first delivery request.
// recipients pairs the address used as step label with that recipient's JSON, in which a
// placeholder stands for the body; the text itself is kept once in body and given to json_body
// beside it.
struct Office365Delivery {
  std::string body;
  std::vector<Office365Upload> uploads;
  std::string base_url, send_url, messages_url;
  std::vector<std::pair<std::string, nlohmann::json>> recipients;
};
using Delivery = std::shared_ptr<const Office365Delivery>;

// Owns its title, body and attachment list because the lookup handler can run after build_plan has
// returned, when the PreparedMessage may be gone.
struct MessageCopy {
  std::string title, body;
  std::vector<Attachment> attachments;
  bool html = false;
};

// The bearer token goes only where it was issued for: https:// URLs of the Graph API's own
// scheme, host and port. An upload URL elsewhere is pre-authenticated, and the token must
// not reach whatever origin a reply names.
bool token_may_go_to(std::string_view url) {
  const auto target = parse_request_url(url);
  const auto graph = parse_request_url(kMicrosoftGraphBase);
  return target && graph && target->https && target->https == graph->https &&
         target->host == graph->host && target->port == graph->port;
}

OutgoingRequest graph_request(const State& state, HttpMethod method, std::string_view url) {
  OutgoingRequest request = new_request(method, url);
  request = append_header(std::move(request), "User-Agent", state->user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  if (state->access_token && token_may_go_to(url))
    request = append_header(std::move(request), "Authorization", "Bearer " + *state->access_token);
  return request;
}

// Declared ahead because upload_step and chunk_step call each other: one opens the session for
// file j, the other sends its chunks and goes on to file j + 1.
PlanStep upload_step(State state, Delivery delivery, std::string draft, std::size_t j);

PlanStep chunk_step(State state, Delivery delivery, std::string draft, std::size_t j,
                    std::string upload_url, std::size_t offset) {
  const Office365Upload& upload = delivery->uploads[j];
  const std::size_t total = upload.data ? upload.data->size() : 0;
  if (offset >= total)
    return upload_step(std::move(state), std::move(delivery), std::move(draft), j + 1);
  // end is exclusive, Content-Range inclusive. With a total of 10 and a chunk size of 4 the calls
  // send bytes 0-3/10, 4-7/10 and 8-9/10; the next offset is 10, which ends the file.
  const std::size_t end = std::min(offset + kOffice365ChunkSize, total);
  OutgoingRequest request = new_request(HttpMethod::Put, upload_url);
  request = append_header(std::move(request), "User-Agent", state->user_agent);
  request = append_header(std::move(request), "Content-Range",
                          fmt::format("bytes {}-{}/{}", offset, end - 1, total));
  if (state->access_token && token_may_go_to(upload_url))
    request = append_header(std::move(request), "Authorization", "Bearer " + *state->access_token);
  request = set_body_bytes(std::move(request),
                           make_shared_bytes(upload.data->substr(offset, end - offset)));
  // Captures copies rather than references, since the handler runs after this call has returned.
  // It carries on from end, and only once the chunk was accepted, so chunks go strictly in order.
  ResponseHandler handler = [state, delivery, draft, j, upload_url,
                             end](Result<HttpResponse> sent) {
    if (!accepted(sent))
      return PlanStep::failed(NotifyError::service("could not upload Office 365 attachment"));
    return chunk_step(state, delivery, draft, j, upload_url, end);
  };
  return label_step(PlanStep::request(std::move(request), std::move(handler)), "upload");
}

PlanStep upload_step(State state, Delivery delivery, std::string draft, std::size_t j) {
  // Reached once all files are uploaded, so the draft is sent last. A draft whose upload fails is
  // not sent, as the failing handler returns without coming back here.
  if (j >= delivery->uploads.size()) {
    OutgoingRequest request = graph_request(
        state, HttpMethod::Post, fmt::format("{}/messages/{}/send", delivery->base_url, draft));
    request = set_body_bytes(std::move(request), make_shared_bytes("null"));
    ResponseHandler handler = [](Result<HttpResponse> sent) {
      if (!accepted(sent))
        return PlanStep::failed(NotifyError::service("could not send drafted Office 365 email"));
      return PlanStep::done();
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "send");
  }
  // Asks for a token before each file, so one that lapsed in the store during a long upload is
  // replaced. The stored one is reused until then.
  return acquire_office365_token(state, [state, delivery, draft, j](bool ok) {
    if (!ok)
      return PlanStep::failed(in_token_context("could not prepare Office 365 attachment session"));
    const Office365Upload& upload = delivery->uploads[j];
    OutgoingRequest request = graph_request(
        state, HttpMethod::Post,
        fmt::format("{}/messages/{}/attachments/createUploadSession", delivery->base_url, draft));
    request =
        json_value_body(std::move(request), {{"AttachmentItem",
                                              {{"attachmentType", "file"},
                                               {"contentType", upload.content_type},
                                               {"name", upload.name},
                                               {"size", upload.data ? upload.data->size() : 0}}}});
    ResponseHandler handler = [state, delivery, draft, j](Result<HttpResponse> sent) {
      const auto failed = [] {
        return PlanStep::failed(
            NotifyError::service("could not prepare Office 365 attachment session"));
      };
      if (!accepted(sent)) return failed();
      const nlohmann::json body = body_json(*sent);
      const auto upload_url = body.is_object() && body.contains("uploadUrl")
                                  ? json_text_if_truthy(body["uploadUrl"])
                                  : std::nullopt;
      // The is_string test holds the reply to a real JSON string, not merely a value that yields
      // some text.
      if (!upload_url || !body["uploadUrl"].is_string()) return failed();
      return chunk_step(state, delivery, draft, j, *upload_url, 0);
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "upload");
  });
}

// Sends to recipient i and then moves on to i + 1. Without uploads a single post to send_url
// delivers the mail; with uploads the post to messages_url creates a draft, whose id from the
// reply drives upload_step. Each recipient gets a draft of their own, so the files are uploaded
// again for each.
PlanStep recipient_step(State state, Delivery delivery, std::size_t i) {
  if (i >= delivery->recipients.size()) return PlanStep::done();
  PlanStep send = acquire_office365_token(state, [state, delivery, i](bool ok) {
    if (!ok) return office365_auth_error();
    const bool drafts = !delivery->uploads.empty();
    OutgoingRequest request = graph_request(state, HttpMethod::Post,
                                            drafts ? delivery->messages_url : delivery->send_url);
    request = json_body(std::move(request), delivery->recipients[i].second, delivery->body);
    ResponseHandler handler = [state, delivery, drafts](Result<HttpResponse> sent) {
      if (!sent) return PlanStep::failed(std::move(sent.error()));
      if (!accepted(sent))
        return PlanStep::failed(status_error(*sent, "Office 365 delivery failed"));
      if (!drafts) return PlanStep::done();
      const nlohmann::json body = body_json(*sent);
      const auto id =
          body.is_object() && body.contains("id") ? json_text_if_truthy(body["id"]) : std::nullopt;
      if (!id || !body["id"].is_string())
        return PlanStep::failed(NotifyError::service("Email Draft ID could not be retrieved"));
      return upload_step(state, delivery, *id, 0);
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "send");
  });
  std::vector<PlanStep> steps;
  steps.push_back(labelled_request_step(std::move(send), delivery->recipients[i].first));
  // The rest of the list is wrapped in a lambda, so the token lookup for the next recipient takes
  // place when that step is reached and not while this one is being built.
  steps.push_back(
      deferred_step([state, delivery, i] { return recipient_step(state, delivery, i + 1); }));
  return PlanStep::sequence(std::move(steps));
}

nlohmann::json recipient_object(const std::string& address, std::string_view name) {
  nlohmann::json email = {{"address", address}};
  if (!name.empty()) email["name"] = name;
  return {{"emailAddress", std::move(email)}};
}

// Builds one JSON base for the message and copies it per target, adding just the recipient fields.
// sender may be empty; then the request has no "from" at all. A sender without a name is shown
// under the app id, which state keeps as user_agent.
PlanStep compose(State state, const MessageCopy& message,
                 std::optional<std::pair<std::string, std::optional<std::string>>> sender) {
  const Office365Config& c = *state->config;
  auto delivery = std::make_shared<Office365Delivery>();
  delivery->body = message.body;
  nlohmann::json base = nlohmann::json::object();
  base["subject"] = message.title;
  base["body"] = {{"contentType", message.html ? "HTML" : "Text"},
                  {"content", std::string(BODY_TEXT_PLACEHOLDER)}};
  if (sender)
    base["from"] = {
        {"emailAddress",
         {{"address", sender->first}, {"name", sender->second.value_or(state->user_agent)}}}};
  if (!c.reply_to.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : c.reply_to) list.push_back(recipient_object(a, noted_name(c.names, a)));
    base["replyTo"] = std::move(list);
  }
  nlohmann::json inline_files = nlohmann::json::array();
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& a = message.attachments[i];
    const std::string name = attachment_file_name(a, i, "dat");
    // A file of exactly inline_max bytes still travels inside the message. One larger file is
    // enough to send the whole message through the draft path, together with its inline files.
    if (a.size() <= c.inline_max)
      inline_files.push_back({{"@odata.type", "#microsoft.graph.fileAttachment"},
                              {"contentBytes", base64_encode(a.bytes())},
                              {"contentType", a.mime},
                              {"name", name}});
    else
      delivery->uploads.push_back(Office365Upload{name, a.mime, a.data});
  }
  if (!inline_files.empty()) base["attachments"] = std::move(inline_files);
  // A personal token acts for a signed-in account, hence /me. The client credentials of an
  // organisation have no signed-in user, so the source must name the mailbox.
  delivery->base_url = c.personal ? fmt::format("{}/v1.0/me", kMicrosoftGraphBase)
                                  : fmt::format("{}/v1.0/users/{}", kMicrosoftGraphBase, c.source);
  delivery->send_url = delivery->base_url + "/sendMail";
  delivery->messages_url = delivery->base_url + "/messages";
  for (const auto& [name, address] : c.targets) {
    const RecipientCopies copies = copies_for(address, c.cc, c.bcc);
    nlohmann::json message_object = base;
    message_object["toRecipients"] = nlohmann::json::array({recipient_object(address, name)});
    if (!copies.cc.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& a : copies.cc) list.push_back(recipient_object(a, noted_name(c.names, a)));
      message_object["ccRecipients"] = std::move(list);
    }
    if (!copies.bcc.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& a : copies.bcc) list.push_back(recipient_object(a, noted_name(c.names, a)));
      message_object["bccRecipients"] = std::move(list);
    }
    delivery->recipients.emplace_back(
        address, nlohmann::json{{"message", std::move(message_object)},
                                {"saveToSentItems", c.save_sent ? "true" : "false"}});
  }
  return recipient_step(std::move(state), std::move(delivery), 0);
}

// Asks Graph for the mail address behind the source when neither the URL nor the store settles the
// sender. message is shared so that it lives until the reply is in.
PlanStep user_lookup(State state, std::shared_ptr<const MessageCopy> message) {
  return acquire_office365_token(state, [state, message](bool ok) {
    if (!ok) return office365_auth_error();
    OutgoingRequest request =
        graph_request(state, HttpMethod::Get,
                      fmt::format("{}/v1.0/users/{}", kMicrosoftGraphBase, state->config->source));
    request = set_body_bytes(std::move(request), make_shared_bytes("null"));
    ResponseHandler handler = [state, message](Result<HttpResponse> sent) {
      // A failed lookup is fatal just for an object id. Any other source goes on without a sender,
      // and nothing is stored, so the next send tries again.
      if (!accepted(sent)) {
        if (state->config->source_is_object_id)
          return PlanStep::failed(
              NotifyError::service("the Office 365 object id could not be resolved"));
        return compose(state, *message, std::nullopt);
      }
      const nlohmann::json body = body_json(*sent);
      if (!body.is_object())
        return PlanStep::failed(NotifyError::service("unexpected Office 365 user lookup response"));
      std::optional<std::string> address;
      if (body.contains("mail")) address = json_text_if_truthy(body["mail"]);
      // mail is preferred; if it is null or missing, userPrincipalName takes its place. The result
      // must still parse as an address, whichever field it came from.
      if ((!address || !body["mail"].is_string()) && body.contains("userPrincipalName"))
        address = json_text_if_truthy(body["userPrincipalName"]);
      const auto parsed = address ? e_mail_parse(*address) : std::nullopt;
      if (!parsed) {
        // The stored false is a remembered miss: build_plan finds a value that is not a string and
        // composes without a sender instead of asking again.
        if (state->store) state->store->set_transient("from", false);
        return compose(state, *message, std::nullopt);
      }
      if (state->store) state->store->set("from", parsed->full_email);
      std::optional<std::string> name;
      if (body.contains("displayName")) name = json_text_if_truthy(body["displayName"]);
      if (name && state->store) state->store->set("name", *name);
      return compose(state, *message, std::make_pair(parsed->full_email, name));
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "user lookup");
  });
}

}  // namespace office365

// Picks the sender in order: personal address, address from the URL, stored lookup result, fresh
// lookup. Each case returns at once, so the lookup request is made only when the others give no
// answer.
PlanStep Office365::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const Office365Config& c = *config;
  if (c.targets.empty())
    return PlanStep::failed(NotifyError::service("there are no Email recipients to notify"));
  auto state = std::make_shared<office365::Office365State>();
  state->user_agent = context.asset.app_id;
  state->config = config;
  state->store = context.store;
  auto copy = std::make_shared<office365::MessageCopy>();
  copy->title = message.title;
  copy->body = message.body;
  copy->attachments.assign(message.attachments.begin(), message.attachments.end());
  copy->html = message.body_format == BodyFormat::Html;

  if (c.personal)
    return office365::compose(state, *copy, std::make_pair(*c.from_email, c.from_name));
  std::optional<std::string> stored_name;
  if (state->store)
    if (auto name = state->store->get_text("name"); name && !name->empty()) stored_name = name;
  // A name from the URL goes before the stored one; with neither, compose falls back to the app
  // id.
  if (c.from_email)
    return office365::compose(
        state, *copy, std::make_pair(*c.from_email, c.from_name ? c.from_name : stored_name));
  if (state->store)
    if (const auto stored = state->store->get_non_null("from")) {
      if (stored->is_string())
        return office365::compose(state, *copy,
                                  std::make_pair(stored->get<std::string>(), stored_name));
      return office365::compose(state, *copy, std::nullopt);
    }
  return office365::user_lookup(state, copy);
}

}  // namespace tidewing::services
