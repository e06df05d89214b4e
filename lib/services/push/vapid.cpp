/*
 * Sends one encrypted Web Push message per target, looking targets up in a subscription file and
 * signing with a P-256 key. local_resources and remote_fetches name the key and subscription
 * sources ahead of time, and build_plan then reads the loaded results, so the three must agree on
 * paths and limits. build_plan picks or generates the key, loads the subscriptions, skips
 * endpoints stored as retired and builds the requests. The response handlers record accepted
 * pushes and gone endpoints in a shared RunState, which a last deferred step turns into the stored
 * retired list and the overall result.
 */
#include "services/push/vapid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "core/value_source.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/push/webpush.hpp"

namespace tidewing::services {

namespace vapid {

constexpr std::string_view kLogTarget = "tidewing::services::vapid";
constexpr std::string_view kSchemes[] = {"vapid"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage =
    "https://datatracker.ietf.org/doc/html/draft-ietf-webpush-vapid";
constexpr std::string_view kTemplates[] = {"{schema}://{subscriber}",
                                           "{schema}://{subscriber}/{targets}"};
constexpr std::string_view kModes[] = {"chrome", "firefox", "edge", "opera", "apple"};
constexpr std::string_view kSetsSubscriber[] = {"subscriber"};
constexpr std::string_view kSetsTargets[] = {"targets"};
// The order is the precedence: build_plan stops at the first of these names that exists in the
// storage directory.
constexpr std::string_view kDefaultKeyFiles[] = {"private_key.pem", "private.pem", "prv.pem"};
constexpr std::string_view kDefaultSubscriptions = "subscriptions.json";
// vapid_key_from_pem applies the same 8000-byte cap to the text, so raising this value alone would
// not admit a larger key.
constexpr std::uint64_t kKeyLimit = 8000;
// This is 5 MiB, 5 * 1024 * 1024 bytes.
constexpr std::uint64_t kSubscriptionLimit = 5'242'880;
// Twelve hours in seconds. VAPID lets a token expire at most 24 hours after the request, so a
// longer lifetime has to stay below 86400.
constexpr std::int64_t kTokenLifetime = 43200;
// Thirty days. It is given for the whole retired list at each write, not for single endpoints.
constexpr auto kRetiredLifetime = std::chrono::seconds(2'592'000);

constexpr ArgSpec kTokens[] = {
    {.key = "subscriber",
     .name = "API Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    targets_arg(),
};
constexpr ArgSpec kParams[] = {
    {.key = "from", .type = ArgType::String, .sets = kSetsSubscriber},
    {.key = "keyfile", .name = "PEM Private KeyFile", .type = ArgType::String, .secret = true},
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "chrome",
     .values = kModes},
    {.key = "subfile", .name = "Subscripion File", .type = ArgType::String, .secret = true},
    {.key = "to", .type = ArgType::String, .sets = kSetsTargets},
    {.key = "ttl", .name = "ttl", .type = ArgType::Int, .default_value = "0", .min = 0, .max = 60},
};

constexpr std::string_view kNoKey = "no Vapid/WebPush (PEM) private key could be loaded";
constexpr std::string_view kNoSubscriptions = "Vapid/WebPush subscriptions could not be loaded";

PlanStep plan_error(std::string_view text) {
  return PlanStep::failed(NotifyError::service(std::string(text)));
}

// Gives nothing when there is no store or the store has no path. The default files and key
// generation then both drop out, and the URL has to name its key and subscriptions.
std::optional<std::string> storage_dir(const SendContext& context) {
  if (!context.store) return std::nullopt;
  const auto path = context.store->path();
  if (!path) return std::nullopt;
  return path->string();
}

std::string join_path(const std::string& dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// The loaded text of a default file in the storage directory, when it is a regular file.
std::optional<std::expected<std::string_view, std::string_view>> default_file(
    const SendContext& context, const std::string& path, std::uint64_t limit) {
  // The two layers of the result mean different things: an empty optional says there is no such
  // regular file, while an error inside says the file exists but could not be read. build_plan
  // needs the difference to decide whether it may generate a key.
  const auto info = loaded_file_exists(context, path);
  if (!info || !info->is_file) return std::nullopt;
  return read_loaded_file(context, path, limit);
}

// The shared state of one send: endpoints newly reported gone and the accepted pushes.
struct RunState {
  // Endpoints are added by handle_vapid_response and moved out by finish_vapid_send, so the list
  // can be consumed once.
  std::vector<std::string> retired;
  std::size_t accepted = 0;
};

// Sorts one reply into three outcomes. An accepted push raises the counter, 404 and 410 mean the
// subscription is gone and put its endpoint on the retired list, and everything else fails without
// retiring, so a passing fault such as 503 leaves the subscription in use.
PlanStep handle_vapid_response(Result<HttpResponse> sent, const std::string& endpoint,
                               const std::shared_ptr<RunState>& state) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  const auto status = sent->status;
  if (status == 200 || status == 201 || status == 202 || status == 204) {
    ++state->accepted;
    return PlanStep::done();
  }
  if (status == 404 || status == 410) {
    state->retired.push_back(endpoint);
    return PlanStep::failed(NotifyError::http_status(status, "expired Vapid subscription"));
  }
  return PlanStep::failed(status_error(*sent));
}

// Must run after the replies have been handled, because it empties the shared state. It merges
// newly gone endpoints into the list read at planning time, then judges the send as a whole.
PlanStep finish_vapid_send(std::vector<std::string> retired, const std::shared_ptr<RunState>& state,
                           const StoreHandle& store) {
  std::vector<std::string> fresh = std::move(state->retired);
  const std::size_t accepted = state->accepted;
  // With nothing new the store is left untouched, so the lifetime of the existing list is not
  // renewed.
  if (!fresh.empty() && store) {
    for (auto& endpoint : fresh)
      if (std::find(retired.begin(), retired.end(), endpoint) == retired.end())
        retired.push_back(std::move(endpoint));
    // Replies may arrive in any order; sorting makes the stored list independent of that. unique
    // removes just neighbouring equals, so it needs the sort first, and it also clears duplicates
    // that were already stored.
    std::sort(retired.begin(), retired.end());
    retired.erase(std::unique(retired.begin(), retired.end()), retired.end());
    store->set("retired", nlohmann::json(retired), kRetiredLifetime);
  }
  // This also covers the case where every target was skipped as retired: no request was made and
  // no step failed, yet the send must not count as a success.
  if (accepted == 0)
    return PlanStep::failed(NotifyError::service("no Vapid subscriptions could be notified"));
  return PlanStep::done();
}

// Writes the generated pair: the private key first, then the public key.
PlanStep key_writing_step(const std::string& dir, const GeneratedVapidKey& key) {
  // The encoding before a P-256 public key has fixed content, so prefix plus point makes the
  // complete structure for the public PEM file.
  std::string spki(kP256SpkiPrefix);
  spki += key.pair.public_key();
  FileOp private_file = vapid_pem_file(dir, "private_key.pem", kPemPkcs8Label, key.pkcs8);
  FileOp public_file = vapid_pem_file(dir, "public_key.pem", kPemPublicLabel, spki);
  // The path and cause go to the log and the warning list, while the returned step carries the
  // general key error. The lambda captures nothing, so the callbacks below can copy it freely.
  const auto failed = [](const std::string& path, const NotifyError& error) {
    const std::string text =
        fmt::format("could not write the Vapid key pair to {}: {}", path, error.display());
    log::warn(kLogTarget, "{}", text);
    warning_push(text);
    return plan_error(kNoKey);
  };
  const std::string private_path = join_path(dir, "private_key.pem");
  const std::string public_path = join_path(dir, "public_key.pem");
  // The callbacks run after this function has returned, so they hold copies of the paths and the
  // file. The public file is started from inside the first callback; if the private key cannot be
  // written, no public key without a partner is left behind. "mutable" is needed to move
  // public_file out of the closure.
  return file_step(std::move(private_file),
                   [=, public_file = std::move(public_file)](Result<FileOutcome> written) mutable {
                     if (!written) return failed(private_path, written.error());
                     return file_step(std::move(public_file), [=](Result<FileOutcome> second) {
                       if (!second) return failed(public_path, second.error());
                       log::info(kLogTarget, "generated a Vapid key pair in {}", dir);
                       return PlanStep::done();
                     });
                   });
}

}  // namespace vapid

constinit const ServiceDetails vapid_details = {
    .id = "vapid",
    .name = "Vapid Web Push Notifications",
    .schemes = vapid::kSchemes,
    .service_url = vapid::kHomePage,
    .constructor = construct_service<Vapid, parse_vapid_url>,
    .formats = vapid::kFormats,
    .templates = vapid::kTemplates,
    .tokens = vapid::kTokens,
    .params = vapid::kParams,
    .title_maxlen = 0,
    .body_maxlen = 4000,
};

// Builds the object from the URL and fails on a TTL out of range, an invalid subscriber or an
// unknown mode. Whether the files exist or hold anything usable is not looked at until build_plan.
Result<Vapid> parse_vapid_url(const ParsedUrl& url) {
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  const std::string host = percent_decode(url.host);
  std::vector<std::string> targets;
  std::string subscriber;
  // "from" changes the meaning of the user and host. Without it they form the subscriber; with it
  // they become the first target. Host "bob" alone then gives the target "bob", and user "a" with
  // host "b" gives "a@b".
  if (const auto from = query_value(url, "from"); from && !from->empty()) {
    if (user.empty() && !host.empty()) targets.push_back(host);
    if (!user.empty() && !host.empty()) targets.push_back(user + "@" + host);
    subscriber = percent_decode(*from);
  } else {
    subscriber = user + "@" + host;
  }
  for (auto& item : split_items(url.fullpath.value_or(""))) targets.push_back(std::move(item));
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) targets.push_back(std::move(item));

  Vapid vapid;
  vapid.keyfile = arg_decoded(vapid_details, url, "keyfile");
  vapid.subfile = arg_decoded(vapid_details, url, "subfile");
  if (const auto ttl = arg_decoded(vapid_details, url, "ttl")) {
    // Text that is no number becomes 0 and is accepted, whereas a number outside 0 to 60, such as
    // 61 or -1, fails the URL.
    vapid.ttl = text_to_int(*ttl).value_or(0);
    if (vapid.ttl < 0 || vapid.ttl > 60)
      return std::unexpected(
          config_error(vapid_details, "the Vapid TTL specified is out of range"));
  }
  const auto email = e_mail_parse(subscriber);
  if (!email || email->full_email.empty())
    return std::unexpected(
        config_error(vapid_details, "an invalid Vapid Subscriber was specified"));
  // The parsed form of the address is kept, not the raw text, since it becomes the "sub" claim,
  // part of the identity and possibly the default target.
  vapid.subscriber = email->full_email;
  const auto mode = arg_raw(vapid_details, url, "mode");
  // The mode is checked and kept for debug and identity_parts; build_plan makes the same request
  // whatever the mode is.
  vapid.mode = mode ? utf8::to_ascii_lower(*mode) : std::string("chrome");
  if (std::find(std::begin(vapid::kModes), std::end(vapid::kModes), vapid.mode) ==
      std::end(vapid::kModes))
    return std::unexpected(config_error(vapid_details, "the Vapid mode specified is invalid"));
  vapid.targets = unique_items(targets);
  // Keeps targets non-empty. A URL without targets thus looks for a subscription stored under the
  // subscriber's own address.
  if (vapid.targets.empty()) vapid.targets.push_back(vapid.subscriber);
  return vapid;
}

std::string Vapid::debug() const {
  // The subscriber and both file values are secrets of the URL: masked like every secret.
  DebugStruct out("Vapid");
  out.field("subscriber", Secret(subscriber))
      .field("ttl", ttl)
      .raw("keyfile", keyfile ? "Some(\"***\")" : "None")
      .raw("subfile", subfile ? "Some(\"***\")" : "None")
      .raw("targets", debug_list(targets))
      .field("mode", mode);
  return out.finish();
}

// Targets, ttl and file values are left out, so URLs that differ just in those have equal
// identities, while a different mode or subscriber gives another one.
ServiceIdentity Vapid::identity_parts() const {
  return ServiceIdentity::of({"vapid", mode, subscriber});
}

// Lists the local reads that build_plan will rely on. A default file that build_plan looks up has
// to be listed here under the same joined path, or its result will not have been loaded.
std::vector<FileOp> Vapid::local_resources(const SendContext& context) const {
  std::vector<FileOp> out;
  const auto dir = vapid::storage_dir(context);
  const auto add_default = [&](std::string_view name, std::uint64_t limit) {
    if (!dir) return;
    const std::string path = vapid::join_path(*dir, name);
    // Both operations are needed: default_file asks for the probe result first and then for the
    // text.
    out.emplace_back(fileop::Probe{path});
    out.emplace_back(fileop::Read{path, limit});
  };
  // Values the URL names follow the local-file rule; the storage directory's own files are
  // not chosen by the URL.
  if (keyfile) {
    for (auto& op : value_or_file_text(context, *keyfile)) out.push_back(std::move(op));
  } else {
    // All the candidate names are requested, because which of them exists is not known until the
    // probes have run.
    for (const auto name : vapid::kDefaultKeyFiles) add_default(name, vapid::kKeyLimit);
  }
  if (subfile) {
    for (auto& op : value_or_file_text(context, *subfile)) out.push_back(std::move(op));
  } else {
    add_default(vapid::kDefaultSubscriptions, vapid::kSubscriptionLimit);
  }
  return out;
}

// Turns the keyfile and subfile values into whatever requests fetch_value_request makes of them.
// Each request gets the size limit of its own kind, so a key reply is held to 8000 bytes and not
// to the 5 MiB of a subscription file.
std::vector<OutgoingRequest> Vapid::remote_fetches(const SendContext& context) const {
  std::vector<OutgoingRequest> out;
  const auto add = [&](const std::optional<std::string>& value, std::uint64_t limit) {
    if (!value) return;
    for (auto& request : fetch_value_request(context, *value)) {
      request.body_limit = limit;
      out.push_back(std::move(request));
    }
  };
  add(keyfile, vapid::kKeyLimit);
  add(subfile, vapid::kSubscriptionLimit);
  return out;
}

// Accepts an object when its endpoint is an https URL with a usable host and its keys decode to a
// valid P-256 point and a non-empty auth value. The audience is derived here as well, so later
// code need not parse the endpoint again.
std::optional<VapidSubscription> parse_vapid_subscriptions(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto endpoint_it = object.find("endpoint");
  const auto keys_it = object.find("keys");
  if (endpoint_it == object.end() || !endpoint_it->is_string() || keys_it == object.end() ||
      !keys_it->is_object())
    return std::nullopt;
  VapidSubscription sub;
  sub.endpoint = std::string(trim_text(endpoint_it->get_ref<const std::string&>()));
  const std::string_view endpoint = sub.endpoint;
  if (endpoint.find('#') != std::string_view::npos) return std::nullopt;
  const auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos ||
      !utf8::iequals(endpoint.substr(0, scheme_end), "https"))
    return std::nullopt;
  // The authority ends at the first slash or question mark. find_first_of returns npos when there
  // is none, and substr then keeps the whole rest.
  std::string_view authority = endpoint.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port_text;
  // A bracketed IPv6 address contains colons of its own, so the port may begin just after the
  // closing bracket. "[::1]:8443" splits into host "[::1]" and port text "8443", and "[::1]x" is
  // refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  std::optional<std::uint32_t> port;
  // A colon with nothing after it counts as no port. The five-digit cap and the digit test come
  // before stoul, which would otherwise throw on bad text or overflow.
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    port = static_cast<std::uint32_t>(std::stoul(std::string(port_text)));
    if (*port < 1 || *port > 65535) return std::nullopt;
  }
  const auto checked = hostname_check(host, true, true, true);
  if (!checked) return std::nullopt;
  // The audience is the origin of the push service: scheme, host and port, without the path. The
  // https default port is left out, so port 443 adds nothing and 8443 adds ":8443".
  sub.audience = "https://" + *checked;
  if (port && *port != 443) sub.audience += fmt::format(":{}", *port);

  const auto p256dh_it = keys_it->find("p256dh");
  const auto auth_it = keys_it->find("auth");
  if (p256dh_it == keys_it->end() || !p256dh_it->is_string() || auth_it == keys_it->end() ||
      !auth_it->is_string())
    return std::nullopt;
  auto p256dh = base64_decode_unpadded(p256dh_it->get_ref<const std::string&>());
  auto auth = base64_decode_unpadded(auth_it->get_ref<const std::string&>());
  if (!p256dh || !auth || p256dh->empty() || auth->empty()) return std::nullopt;
  // A compressed 33-byte key is expanded first, and other input comes back unchanged, so the
  // validity test is what rejects wrong lengths and points off the curve.
  // encrypt_webpush_payload_with later insists on 65 bytes.
  auto point = decompress_p256_point(*p256dh);
  if (!point || !is_valid_p256_public_key(*point)) return std::nullopt;
  sub.p256dh = std::move(*point);
  sub.auth = std::move(*auth);
  return sub;
}

// Tells the two file forms apart and returns pairs of lower-cased name and subscription. An empty
// list is a valid result and differs from none; build_plan reports the two with different texts.
std::optional<std::vector<std::pair<std::string, VapidSubscription>>> read_vapid_subscription_file(
    const nlohmann::json& object) {
  std::vector<std::pair<std::string, VapidSubscription>> out;
  if (!object.is_object()) return std::nullopt;
  // Having both members marks the single form, which carries no user name. The name is taken from
  // the endpoint: the text after its last slash, cut by utf8::prefix at 16 and lower-cased, so an
  // ending of "/AbC123" is addressed as "abc123".
  if (object.contains("endpoint") && object.contains("keys")) {
    auto sub = parse_vapid_subscriptions(object);
    if (!sub) return std::nullopt;
    std::string_view last = sub->endpoint;
    last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
    // The name is still built from intact text: std::move is just a cast, and the subscription is
    // emptied inside emplace_back after both arguments have been evaluated.
    out.emplace_back(unicode_lower(utf8::prefix(last, 16)), std::move(*sub));
    return out;
  }
  int invalid = 0;
  for (const auto& [name, value] : object.items()) {
    auto sub = parse_vapid_subscriptions(value);
    if (!sub) {
      // Up to three invalid members are skipped and the rest stay usable; the fourth fails the
      // file.
      if (++invalid > 3) return std::nullopt;
      continue;
    }
    std::string key = unicode_lower(name);
    // Names that become equal in lower case share one entry and the later one wins. The JSON
    // object iterates in byte order, so of "Alice" and "alice" the second is kept.
    const auto found =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (found != out.end())
      found->second = std::move(*sub);
    else
      out.emplace_back(std::move(key), std::move(*sub));
  }
  return out;
}

// Gathers key, subscriptions and retired list from what has been loaded, then builds the plan. A
// missing key or unusable subscription file fails the whole send, while trouble with one target
// becomes a failed step for that target alone.
PlanStep Vapid::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const auto dir = vapid::storage_dir(context);

  std::optional<P256KeyPair> key;
  std::optional<GeneratedVapidKey> generated;
  if (keyfile) {
    key = load_vapid_private_key(context, *keyfile);
  } else if (dir) {
    bool found = false;
    for (const auto name : vapid::kDefaultKeyFiles) {
      const auto text =
          vapid::default_file(context, vapid::join_path(*dir, name), vapid::kKeyLimit);
      if (!text) continue;
      // Set before the content is looked at: a key file that exists but cannot be read or parsed
      // ends in an error, not in a new key. Existing subscriptions are tied to the key they were
      // made with, so a silent replacement would cut them off.
      found = true;
      if (*text) key = vapid_key_from_pem(**text);
      break;
    }
    if (!found) generated = generate_vapid_keypair();
  }
  // A generated key signs this very send; the pair stays with `generated` for its files.
  const P256KeyPair* signer = generated ? &generated->pair : key ? &*key : nullptr;
  if (!signer) return vapid::plan_error(vapid::kNoKey);

  // Starts as an error, so having neither a subfile nor a storage directory ends in the same
  // failure as an unreadable file.
  std::expected<std::string, std::string_view> text = std::unexpected(std::string_view("missing"));
  if (subfile) {
    text = value_or_file(context, *subfile, vapid::kSubscriptionLimit);
  } else if (dir) {
    if (auto loaded =
            vapid::default_file(context, vapid::join_path(*dir, vapid::kDefaultSubscriptions),
                                vapid::kSubscriptionLimit);
        loaded && *loaded)
      text = std::string(**loaded);
  }
  // Failing here or in the checks below also discards a pair generated above, since its files are
  // written by a step of the finished plan.
  if (!text) return vapid::plan_error(vapid::kNoSubscriptions);
  const nlohmann::json document = read_json(*text);
  if (document.is_discarded() || !document.is_object())
    return vapid::plan_error(vapid::kNoSubscriptions);
  auto subscriptions = read_vapid_subscription_file(document);
  if (!subscriptions) return vapid::plan_error(vapid::kNoSubscriptions);
  if (subscriptions->empty()) return vapid::plan_error("Vapid could not load subscriptions");

  std::vector<std::string> retired;
  if (context.store)
    if (const auto stored = context.store->get("retired"); stored && stored->is_array())
      for (const auto& item : *stored)
        if (item.is_string()) retired.push_back(item.get<std::string>());

  // Shared ownership is needed because the response handlers and the deferred step use the state
  // after build_plan has returned.
  auto state = std::make_shared<vapid::RunState>();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(context.env->now().time_since_epoch())
          .count();
  // One expiry serves every token of this send: the current Unix time plus 43200 seconds.
  const std::int64_t expiry = now + vapid::kTokenLifetime;
  const std::string public_text = vapid_public_key_text(*signer);

  std::vector<PlanStep> steps;
  for (const auto& target : targets) {
    // The names in the list were lower-cased on reading, so the target must be as well for the
    // exact comparison to match.
    const std::string wanted = unicode_lower(target);
    const auto found = std::find_if(subscriptions->begin(), subscriptions->end(),
                                    [&](const auto& e) { return e.first == wanted; });
    if (found == subscriptions->end()) {
      steps.push_back(labelled_request_step(
          PlanStep::failed(NotifyError::service("Vapid user not found in the subscriptions")),
          target));
      continue;
    }
    const VapidSubscription& sub = found->second;
    // A retired endpoint is skipped without a step, so it adds no failure of its own.
    // finish_vapid_send notices if nothing else was accepted.
    if (std::find(retired.begin(), retired.end(), sub.endpoint) != retired.end()) continue;
    // The token is made per target because its audience depends on the push service behind that
    // endpoint.
    const auto token = vapid_token(*signer, sub.audience, subscriber, expiry);
    auto body = token ? encrypt_webpush_payload(message.body, sub.p256dh, sub.auth, *context.env)
                      : std::nullopt;
    if (!body) {
      steps.push_back(labelled_request_step(
          PlanStep::failed(NotifyError::service("Vapid encryption failed")), target));
      continue;
    }
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, sub.endpoint);
    request = append_header(std::move(request), "TTL", fmt::format("{}", ttl));
    request = append_header(std::move(request), "Content-Encoding", "aes128gcm");
    request = append_header(std::move(request), "Content-Type", "application/octet-stream");
    // The push service verifies the token "t" with the public key "k", so public_text has to come
    // from the same signer as the token.
    request = append_header(std::move(request), "Authorization",
                            fmt::format("vapid t={}, k={}", *token, public_text));
    request = set_body_bytes(std::move(request), make_shared_bytes(std::move(*body)));
    // The endpoint is copied into the handler, since the subscription list it comes from is gone
    // by the time a reply arrives.
    ResponseHandler handler = [endpoint = sub.endpoint, state](Result<HttpResponse> sent) {
      return vapid::handle_vapid_response(std::move(sent), endpoint, state);
    };
    steps.push_back(
        labelled_request_step(PlanStep::request(std::move(request), std::move(handler)), target));
  }
  // Added last because it reads the counter and list that the handlers fill. The store handle
  // travels along for writing the retired list.
  steps.push_back(
      deferred_step([retired = std::move(retired), state, store = context.store]() mutable {
        return vapid::finish_vapid_send(std::move(retired), state, store);
      }));

  std::vector<PlanStep> sequence;
  // Dereferencing dir is valid here: a pair is generated just in the branch where dir is set. The
  // key files are placed ahead of the pushes.
  sequence.push_back(generated ? vapid::key_writing_step(*dir, *generated) : PlanStep::done());
  sequence.push_back(PlanStep::all(std::move(steps)));
  return PlanStep::sequence(std::move(sequence));
}

}  // namespace tidewing::services
