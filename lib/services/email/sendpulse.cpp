/*
 * Sends mail through SendPulse, which wants an access token before it takes a message.
 * parse_sendpulse_url sorts the URL's host, path and query into credentials, sender and
 * recipients. build_plan prepares one body per recipient, then starts with a stored token or
 * requests one first. The steps of a delivery share the fixed run data and one replaceable token;
 * send_step posts a body and send_handler judges the answer. A 401 makes send_handler fetch a new
 * token and repeat that recipient's request once.
 */
#include "services/email/sendpulse.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/html.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/email_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace sendpulse {

constexpr std::string_view kSchemes[] = {"sendpulse"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html, BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}@{host}/{client_secret}/",
    "{schema}://{user}@{host}/{client_id}/{client_secret}/{targets}"};
// The tokens that the short query names id and secret set; the parser asks for both under the
// short names.
constexpr std::string_view kSetsId[] = {"client_id"};
constexpr std::string_view kSetsSecret[] = {"client_secret"};
constexpr std::string_view kKeyPattern = "^[A-Z0-9._-]+$";
constexpr ArgSpec kTokens[] = {
    {.key = "client_id",
     .name = "Client ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kKeyPattern},
    {.key = "client_secret",
     .name = "Client Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kKeyPattern},
    {.key = "host", .name = "Domain", .type = ArgType::String, .required = true},
    kMailTargetEmailToken,
    kMailTargetsToken,
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
};
constexpr ArgSpec kParams[] = {
    kMailBccParam,
    kMailCcParam,
    {.key = "from", .name = "From Email", .type = ArgType::String},
    {.key = "id", .type = ArgType::String, .sets = kSetsId},
    {.key = "secret", .type = ArgType::String, .sets = kSetsSecret},
    {.key = "template", .name = "Template ID", .type = ArgType::Int},
    kMailToParam,
    {.key = "template_data", .name = "Template Data", .type = ArgType::String, .prefix = "+"},
};
// Serves both as the key in the store and as the field read from the token answer, so a change
// here affects both.
constexpr std::string_view kTokenKey = "access_token";
// Seconds to keep a token when the answer gives no usable expiry. It equals what an expires_in of
// 3600 yields after the ten-second margin.
constexpr std::int64_t kDefaultLifetime = 3590;

NotifyError invalid_response() {
  return NotifyError::service("invalid response from SendPulse server");
}

// Reads a whole decimal number or nothing: " +42 " gives 42, while "12a", an empty text and a
// value beyond 64 bits give nullopt.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  text = trim_text(text);
  // from_chars accepts a minus sign but not a plus sign, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps one entry per address. A later name replaces the earlier one in place, so the order of the
// list does not change.
void note_name(std::vector<std::pair<std::string, std::optional<std::string>>>& names,
               const std::string& address, std::optional<std::string> name) {
  for (auto& entry : names) {
    if (entry.first == address) {
      entry.second = std::move(name);
      return;
    }
  }
  names.emplace_back(address, std::move(name));
}

}  // namespace sendpulse

constinit const ServiceDetails sendpulse_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "sendpulse",
    .name = "SendPulse",
    .schemes = sendpulse::kSchemes,
    .service_url = "https://sendpulse.com",
    .constructor = construct_service<SendPulse, parse_sendpulse_url>,
    .formats = sendpulse::kFormats,
    .templates = sendpulse::kTemplates,
    .tokens = sendpulse::kTokens,
    .params = sendpulse::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

// Collects unnamed values in items, in URL order, and takes the credentials from its front; what
// remains are recipients. With host and user forming the sender, a path of /a/b/c gives client id
// a, secret b and recipient c. The order of the steps therefore decides what each path part means.
Result<SendPulse> parse_sendpulse_url(const ParsedUrl& url) {
  const ServiceDetails& details = sendpulse_details;
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  std::string host = percent_decode(url.host);
  std::vector<std::string> items;
  bool moved = false;
  std::optional<std::string> override;
  if (const auto from = query_value(url, "from")) {
    override = utf8::decode_lossy(percent_decode(*from));
    if (e_mail_parse(*override)) {
      items.push_back(host);
      host.clear();
      moved = true;
    }
  }
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  // A user argument together with a user that is a full address also frees the host. The moved
  // flag prevents a second push, which would put an empty item into the list.
  if (query_value(url, "user") && e_mail_parse(user) && !moved) {
    items.push_back(host);
    host.clear();
  }
  if (url.fullpath)
    for (auto& item : split_items(*url.fullpath)) items.push_back(std::move(item));
  // A query value wins and leaves items untouched, so with id given in the query the first path
  // part becomes the secret. The id must be taken before the secret.
  const auto take = [&](std::string_view key) -> std::optional<std::string> {
    if (auto value = arg_decoded(details, url, key)) return value;
    if (items.empty()) return std::nullopt;
    std::string first = std::move(items.front());
    items.erase(items.begin());
    return first;
  };
  const auto client_id = take("id");
  const auto client_secret = take("secret");
  // Added after both credentials are taken, so that a recipient cannot be mistaken for one of
  // them.
  if (const auto to = query_value(url, "to"); to && !to->empty())
    items.push_back(percent_decode(*to));
  const auto cc_text = arg_decoded(details, url, "cc");
  const auto bcc_text = arg_decoded(details, url, "bcc");

  std::string address;
  std::optional<std::string> name;
  if (!user.empty()) {
    if (!host.empty()) {
      static const Regex separators = Regex::fixed(R"([\s@]+)");
      const auto cut = separators.find(user);
      address =
          std::string(cut ? std::string_view(user).substr(0, cut->start()) : user) + "@" + host;
    } else if (const auto parsed = e_mail_parse(user)) {
      address = user;
      if (!parsed->name.empty()) name = parsed->name;
    }
  }
  if (override) {
    // An address in from replaces the one built above, but a name found earlier stays if from has
    // none. Text that is not an address changes the name alone.
    if (const auto parsed = e_mail_parse(*override)) {
      address = parsed->full_email;
      if (!parsed->name.empty()) name = parsed->name;
    } else {
      name = *override;
    }
  }
  // Checked after both sources of the sender have been tried, since either may leave address
  // empty.
  if (!e_mail_parse(address)) return fail("invalid ~From~ email specified");
  const auto checked_id =
      client_id ? regex_check(*client_id, sendpulse::kKeyPattern, "i") : std::nullopt;
  if (!checked_id) return fail("an invalid SendPulse Client ID was specified");
  const auto checked_secret =
      client_secret ? regex_check(*client_secret, sendpulse::kKeyPattern, "i") : std::nullopt;
  if (!checked_secret) return fail("an invalid SendPulse Client Secret was specified");
  std::optional<std::int64_t> template_id;
  if (const auto text = arg_decoded(details, url, "template")) {
    template_id = sendpulse::signed_integer(*text);
    if (!template_id) return fail("the SendPulse Template ID is invalid");
  }

  SendPulse service;
  service.template_id = template_id;
  service.client_id = Secret(*checked_id);
  service.client_secret = Secret(*checked_secret);
  service.from_addr = address;
  // The sender is entered even without a name. build_plan tells such an entry from a missing one
  // and uses the app id as the name.
  service.names.emplace_back(address, name);
  service.template_data = url.plus_pairs;
  for (const auto& text : items) {
    for (const auto& part : split_email_list(text)) {
      const auto parsed = e_mail_parse(part);
      // Parts that are not addresses are dropped without an error. Repeated targets are kept,
      // unlike repeated copies below.
      if (!parsed) continue;
      service.targets.push_back(parsed->full_email);
      if (!parsed->name.empty())
        sendpulse::note_name(service.names, parsed->full_email, parsed->name);
    }
  }
  // Fills cc or bcc without duplicates inside that list. A name is noted even when the address was
  // already there, so the last name given wins.
  const auto copies = [&](const std::optional<std::string>& text, std::vector<std::string>& list) {
    for (const auto& part : split_email_list(text)) {
      const auto parsed = e_mail_parse(part);
      if (!parsed) continue;
      if (std::find(list.begin(), list.end(), parsed->full_email) == list.end())
        list.push_back(parsed->full_email);
      if (!parsed->name.empty())
        sendpulse::note_name(service.names, parsed->full_email, parsed->name);
    }
  };
  copies(cc_text, service.cc);
  copies(bcc_text, service.bcc);
  // Falls back to the sender when no recipient was usable, so a parsed service has at least one
  // target.
  if (service.targets.empty()) service.targets.push_back(service.from_addr);
  return service;
}

std::string SendPulse::debug() const {
  std::string names_text = "[";
  for (std::size_t i = 0; i < names.size(); ++i)
    names_text += (i ? ", (" : "(") + debug_quote(names[i].first) + ", " +
                  (names[i].second ? "Some(" + debug_quote(*names[i].second) + ")" : "None") + ")";
  names_text += "]";
  std::string data = "[";
  for (std::size_t i = 0; i < template_data.size(); ++i)
    data += (i ? ", (" : "(") + debug_quote(template_data[i].first) + ", " +
            debug_quote(template_data[i].second) + ")";
  data += "]";
  DebugStruct out("SendPulse");
  out.raw("template", template_id ? fmt::format("Some({})", *template_id) : "None")
      .field("client_id", client_id)
      .field("client_secret", client_secret)
      .field("from_addr", from_addr)
      .raw("names", names_text)
      .raw("targets", debug_list(targets))
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("template_data", data);
  return out.finish();
}

// Built from the two values that token_request sends; sender and recipients do not take part.
ServiceIdentity SendPulse::identity_parts() const {
  return ServiceIdentity::of({"sendpulse", client_id.expose(), client_secret.expose()});
}

// Turns a token answer into a token and the seconds to keep it. The lifetime is checked first, so
// an answer bad in both respects reports the expiry.
Result<SendPulseGrant> read_sendpulse_token(const HttpResponse& response) {
  static constexpr std::uint16_t kAccepted[] = {200, 202};
  if (auto ok = check_status(response, kAccepted); !ok) return std::unexpected(ok.error());
  const auto body = response_json(response);
  if (!body || !body->is_object()) return std::unexpected(sendpulse::invalid_response());
  const auto invalid_lifetime = [] {
    return std::unexpected(
        NotifyError::service("SendPulse token expiry limit returned was invalid"));
  };
  SendPulseGrant grant;
  grant.lifetime = sendpulse::kDefaultLifetime;
  const auto expires = body->find("expires_in");
  if (expires != body->end()) {
    std::optional<std::int64_t> value;
    // A boolean is refused outright. Without this line it would match no branch below and quietly
    // get the default, as null or unreadable text does.
    if (expires->is_boolean()) return invalid_lifetime();
    if (expires->is_number_integer())
      value = expires->get<std::int64_t>();
    else if (expires->is_number())
      value = static_cast<std::int64_t>(expires->get<double>());
    else if (expires->is_string())
      value = sendpulse::signed_integer(expires->get<std::string>());
    if (value) {
      // Ten seconds are held back so that the stored token lapses before the real one. At least 11
      // must remain: 20 is refused and 21 gives 11.
      if (*value - 10 < 11) return invalid_lifetime();
      // Long lifetimes fall back to the default: 3610 gives 3600, but 3611 gives 3590.
      grant.lifetime = *value - 10 > 3600 ? sendpulse::kDefaultLifetime : *value - 10;
    }
  }
  // contains comes first because operator[] on a const object requires the key to exist.
  const auto token = body->contains(sendpulse::kTokenKey)
                         ? json_text_if_truthy((*body)[std::string(sendpulse::kTokenKey)])
                         : std::nullopt;
  if (!token) return std::unexpected(NotifyError::service("SendPulse returned no access token"));
  grant.token = *token;
  return grant;
}

namespace sendpulse {

// The token the recipient steps of one delivery share; a refresh replaces it for the rest.
using Token = std::shared_ptr<std::string>;

// What the steps of one delivery share.
struct SendPulseRun {
  // Plain copies, because the handlers run after build_plan has returned and cannot rely on the
  // service object.
  std::string client_id, client_secret;
  std::vector<std::pair<std::string, nlohmann::json>> bodies;  // (recipient, request body)
  std::string user_agent;
  StoreHandle store;
};
using Run = std::shared_ptr<const SendPulseRun>;

// Used for the first token and for the refresh after a 401, so both ask in the same way.
OutgoingRequest token_request(const SendPulseRun& run) {
  OutgoingRequest request = new_request(
      HttpMethod::Post, fmt::format("https://{}/oauth/access_token", kSendPulseApiHost));
  request = append_header(std::move(request), "User-Agent", run.user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  return json_value_body(std::move(request), {{"client_id", run.client_id},
                                              {"client_secret", run.client_secret},
                                              {"grant_type", "client_credentials"}});
}

// Without a store the token lives just in the string shared by this delivery.
void store_token(const SendPulseRun& run, const SendPulseGrant& grant) {
  if (run.store) run.store->set(kTokenKey, grant.token, std::chrono::seconds(grant.lifetime));
}

void forget_token(const SendPulseRun& run) {
  if (run.store) run.store->remove({std::string(kTokenKey)});
}

// Declared ahead because send_handler starts a new send_step, and send_step names send_handler as
// its handler.
PlanStep send_step(Run run, Token token, std::size_t index, bool refresh);

PlanStep send_handler(Run run, Token token, std::size_t index, bool refresh,
                      Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  // Comes before the status checks, so an answer that is not JSON fails even with status 200, and
  // a 401 of that kind starts no refresh.
  if (!response_json(*sent)) return PlanStep::failed(invalid_response());
  if (sent->status == 401 && refresh) {
    // Keeps the original 401 error, which is what the caller sees if the refresh fails too.
    NotifyError kept = status_error(*sent);
    // Removed before the new request, so a rejected token does not stay in the store when the
    // refresh fails.
    forget_token(*run);
    OutgoingRequest request = token_request(*run);
    ResponseHandler handler = [run, token, index, kept](Result<HttpResponse> answer) mutable {
      if (!answer) return PlanStep::failed(std::move(kept));
      auto grant = read_sendpulse_token(*answer);
      if (!grant) return PlanStep::failed(std::move(kept));
      store_token(*run, *grant);
      *token = grant->token;
      // Passing false ends the cycle: a second 401 for this recipient falls through to the plain
      // status error. Later recipients start with true again and use the token just replaced.
      return deferred_step([run, token, index] { return send_step(run, token, index, false); });
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "token");
  }
  if (sent->status == 200 || sent->status == 202) return PlanStep::done();
  return PlanStep::failed(status_error(*sent));
}

PlanStep send_step(Run run, Token token, std::size_t index, bool refresh) {
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("https://{}/smtp/emails", kSendPulseApiHost));
  request = append_header(std::move(request), "User-Agent", run->user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  // Copies the token text at this moment, so a step built too early would carry an outdated token.
  // index must be within run->bodies.
  request = append_header(std::move(request), "Authorization", "Bearer " + *token);
  request = json_value_body(std::move(request), run->bodies[index].second);
  ResponseHandler handler = [run, token, index, refresh](Result<HttpResponse> sent) {
    return send_handler(run, token, index, refresh, std::move(sent));
  };
  return label_step(PlanStep::request(std::move(request), std::move(handler)), "send");
}

// One labelled step per recipient, in order; a failure ends the delivery there.
PlanStep recipient_steps(Run run, std::string token_text) {
  auto token = std::make_shared<std::string>(std::move(token_text));
  std::vector<PlanStep> steps;
  // Deferral makes each send_step read the shared token when its turn comes, after any refresh by
  // an earlier recipient.
  for (std::size_t i = 0; i < run->bodies.size(); ++i)
    steps.push_back(labelled_request_step(
        deferred_step([run, token, i] { return send_step(run, token, i, true); }),
        run->bodies[i].first));
  return PlanStep::sequence(std::move(steps));
}

}  // namespace sendpulse

PlanStep SendPulse::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string_view fallback = context.asset.app_id;
  // Three outcomes: the noted name, the app id for an entry without a name, and nullopt for an
  // unknown address. recipient leaves out the name key in the last case.
  const auto lookup = [&](const std::string& address) -> std::optional<std::string> {
    for (const auto& [entry, name] : names)
      if (entry == address) return name ? *name : std::string(fallback);
    return std::nullopt;
  };
  const auto recipient = [&](const std::string& address) {
    nlohmann::json object = {{"email", address}};
    if (auto name = lookup(address)) object["name"] = *name;
    return object;
  };
  nlohmann::json base = nlohmann::json::object();
  const auto from_name = lookup(from_addr);
  base["from"] = {{"email", from_addr},
                  {"name", from_name ? nlohmann::json(*from_name) : nlohmann::json()}};
  base["subject"] = subject_or_placeholder(message.title);
  const bool html = message.body_format == BodyFormat::Html;
  // The text part is sent in both formats, derived from the HTML if need be. The html part goes
  // out as base64, the text part as it is.
  base["text"] = html ? html_to_text(message.body) : message.body;
  if (html) base["html"] = base64_encode(message.body);
  if (!message.attachments.empty()) {
    // An object keyed by file name, not an array, with the base64 content as the value.
    nlohmann::json files = nlohmann::json::object();
    for (std::size_t i = 0; i < message.attachments.size(); ++i)
      files[attachment_file_name(message.attachments[i], i, "dat")] =
          base64_encode(message.attachments[i].bytes());
    base["attachments_binary"] = std::move(files);
  }
  // Template data is sent only with a template id; with an id and no data, variables is an empty
  // object.
  if (template_id) {
    nlohmann::json variables = nlohmann::json::object();
    for (const auto& [key, value] : template_data) variables[key] = value;
    base["template"] = {{"id", *template_id}, {"variables", std::move(variables)}};
  }
  auto run = std::make_shared<sendpulse::SendPulseRun>();
  run->client_id = client_id.expose();
  run->client_secret = client_secret.expose();
  run->user_agent = context.asset.app_id;
  run->store = context.store;
  for (const std::string& target : targets) {
    const RecipientCopies copies = copies_for(target, cc, bcc);
    nlohmann::json email = base;
    email["to"] = nlohmann::json::array({recipient(target)});
    if (!copies.cc.empty()) {
      email["cc"] = nlohmann::json::array();
      for (const auto& a : copies.cc) email["cc"].push_back(recipient(a));
    }
    if (!copies.bcc.empty()) {
      email["bcc"] = nlohmann::json::array();
      for (const auto& a : copies.bcc) email["bcc"].push_back(recipient(a));
    }
    run->bodies.emplace_back(target, nlohmann::json{{"email", std::move(email)}});
  }
  // From here on the run is shared as const; the bodies must be complete before this point.
  sendpulse::Run shared = std::move(run);
  // A stored token saves the token request. If the server no longer accepts it, the 401 branch of
  // send_handler replaces it.
  if (shared->store)
    if (const auto stored = shared->store->get_text(sendpulse::kTokenKey);
        stored && !stored->empty())
      return sendpulse::recipient_steps(shared, *stored);
  // Reached with no stored token or an empty one, and clears the latter.
  sendpulse::forget_token(*shared);
  // The recipient steps are created only once a token has arrived, so a failure here ends the
  // delivery before any mail is posted.
  ResponseHandler first = [shared](Result<HttpResponse> sent) {
    if (!sent) return PlanStep::failed(std::move(sent.error()));
    auto grant = read_sendpulse_token(*sent);
    if (!grant) return PlanStep::failed(std::move(grant.error()));
    sendpulse::store_token(*shared, *grant);
    return sendpulse::recipient_steps(shared, grant->token);
  };
  return label_step(PlanStep::request(sendpulse::token_request(*shared), std::move(first)),
                    "token");
}

}  // namespace tidewing::services
