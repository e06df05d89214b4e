/*
 * Sends one admin notification to each user, after turning groups into their members. The parser
 * sorts the targets into users and groups; the plan then works through the groups one at a time,
 * taking members from the store or asking the server, and each lookup's callback continues with
 * the groups that remain. A shared recipient list collects names across those steps and drops
 * duplicates. The notifications are built only when no group is left, so a failed lookup ends the
 * plan before anyone is notified.
 */
#include "services/push/nextcloud.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace nextcloud {

constexpr std::string_view kLogTarget = "tidewing::services::nextcloud";
constexpr std::string_view kSchemes[] = {"ncloud", "nclouds"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{host}/{targets}",
                                           "{schema}://{host}:{port}/{targets}",
                                           "{schema}://{user}:{password}@{host}/{targets}",
                                           "{schema}://{user}:{password}@{host}:{port}/{targets}"};
// A target may be of either kind; the `#` and `@` prefixes of the two rows below tell them apart.
constexpr std::string_view kTargetGroups[] = {"target_group", "target_user"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_group", .name = "Target Group", .type = ArgType::String, .prefix = "#"},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroups, true),
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "url_prefix", .name = "URL Prefix", .type = ArgType::String},
    {.key = "version", .name = "Version", .type = ArgType::Int, .default_value = "21", .min = 1},
    {.key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"},
};
// One day. Until an entry expires, people added to or removed from a group on the server go
// unnoticed here.
constexpr auto kMemberLifetime = std::chrono::seconds(86400);

// Group 1 captures a name that must follow `#` or `%23`, so `#dev` gives `dev`. Group 2 captures a
// word for everybody, which needs no `#`: `all`, `everyone` or `*`. The parser checks which of the
// two matched. The expression is compiled once, on the first call.
const Regex& group_pattern() {
  static const Regex re =
      Regex::fixed(R"((?i)^\s*(?:(?:#|%23)([a-z0-9_-]+)|(?:#|%23)?(all|everyone|\*))\s*$)");
  return re;
}
// The `@` is optional, so a bare word is a user name. This pattern also matches `all`, and for
// that reason has to be tried after group_pattern.
const Regex& user_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*(?:@|%40)?([a-z0-9_-]+)\s*$)");
  return re;
}

// The recipients so far, with a set so that appending stays linear in the member count.
struct Recipients {
  // Holds the same names as `seen`, in the order they were first added; notifications go out in
  // this order.
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  void add(std::string name) {
    // `insert` copies the name, so moving it afterwards is fine. A duplicate makes `second` false
    // and leaves `order` as it was.
    if (seen.insert(name).second) order.push_back(std::move(name));
  }
};

// Shared read-only by all steps of one plan. The two requests are templates with headers and login
// set but no address; each use clones one and fills in `url`.
struct State {
  std::string base;
  OutgoingRequest post;
  OutgoingRequest get;
  std::int64_t version = 21;
};

// Entries are trimmed before the emptiness test, so one made only of blanks is dropped as well
// when `drop_empty` is set.
std::vector<std::string> json_texts(const nlohmann::json& array, bool drop_empty) {
  std::vector<std::string> out;
  for (const auto& item : array) {
    std::string text(trim_text(json_value_text(item)));
    if (drop_empty && text.empty()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Declared ahead because the two functions call each other: this one issues a lookup, and the
// lookup's handler comes back here for the remaining groups.
PlanStep nextcloud_next_step(std::shared_ptr<const State> state, StoreHandle store,
                             std::vector<std::string> groups,
                             std::shared_ptr<Recipients> recipients);

// Takes one group's answer, stores the members, adds them to the recipients and moves on. Any
// failure here ends the whole plan, including for users named directly.
PlanStep on_nextcloud_group_lookup(Result<HttpResponse> sent, std::shared_ptr<const State> state,
                                   StoreHandle store, std::string group,
                                   std::vector<std::string> groups,
                                   std::shared_ptr<Recipients> recipients) {
  // Wraps the cause, so the error shows that it arose in a group lookup and not while notifying.
  const auto failed = [](NotifyError error) {
    return PlanStep::failed(NotifyError{
        error::Context{"group lookup", std::make_shared<const NotifyError>(std::move(error))}});
  };
  // `*sent` is read below, which relies on this check returning early when the send itself failed.
  if (auto ok = check_status(sent, kStatusOk); !ok) return failed(ok.error());
  // A body that isn't JSON becomes an empty object and so ends in the same error as JSON of the
  // wrong shape.
  const nlohmann::json body = response_json(*sent).value_or(nlohmann::json::object());
  const auto ocs = body.is_object() ? body.find("ocs") : body.end();
  // The order of these tests matters: `ocs` may be dereferenced only once it is known to be found,
  // and `[]` on a const JSON object requires the key to exist, hence `contains` first.
  if (!body.is_object() || ocs == body.end() || !ocs->is_object() || !ocs->contains("data") ||
      !(*ocs)["data"].is_object())
    return failed(NotifyError::service("unexpected Nextcloud response"));
  const auto& data = (*ocs)["data"];
  std::vector<std::string> members;
  // A missing `users` list is no error; it counts as a group without members.
  if (const auto users = data.find("users"); users != data.end() && users->is_array())
    members = json_texts(*users, true);
  // An empty result for `all` isn't stored, so the next send asks the server again, while an
  // ordinary empty group is remembered. This must come before the loop below, which moves the
  // names out.
  if (store && !(group == "all" && members.empty()))
    store->set(group, nlohmann::json(members), kMemberLifetime);
  for (auto& member : members) recipients->add(std::move(member));
  return nextcloud_next_step(std::move(state), std::move(store), std::move(groups),
                             std::move(recipients));
}

// Handles stored groups in the loop and returns at the first one that needs a request. With groups
// `dev` and `ops` and only `dev` in the store, it adds the members of `dev`, returns the lookup
// for `ops`, and is called again with no groups left.
PlanStep nextcloud_next_step(std::shared_ptr<const State> state, StoreHandle store,
                             std::vector<std::string> groups,
                             std::shared_ptr<Recipients> recipients) {
  while (!groups.empty()) {
    std::string group = std::move(groups.front());
    groups.erase(groups.begin());
    if (store)
      if (const auto cached = store->get(group); cached && cached->is_array()) {
        // Empty texts needn't be dropped here, since the lookup handler filtered them before
        // storing the list.
        for (auto& member : json_texts(*cached, false)) recipients->add(std::move(member));
        continue;
      }
    // `all` is no group on the server but stands for the list of its accounts, which has its own
    // path.
    const std::string path = group == "all"
                                 ? std::string("/ocs/v1.php/cloud/users")
                                 : "/ocs/v1.php/cloud/groups/" + percent_encode(group, "/");
    OutgoingRequest request = clone_request(state->get);
    request.url = state->base + path;
    // OCS answers in XML unless asked otherwise, and the handler reads only JSON.
    request = add_query(std::move(request), HeaderList{{"format", "json"}});
    // The remaining groups move into the callback, whereas the recipients are shared, so names
    // gathered so far carry over. The callback moves its captures out when it runs, so it is good
    // for one call.
    return PlanStep::request(std::move(request), [state, store, group = std::move(group),
                                                  groups = std::move(groups),
                                                  recipients](Result<HttpResponse> sent) mutable {
      return on_nextcloud_group_lookup(std::move(sent), std::move(state), std::move(store),
                                       std::move(group), std::move(groups), std::move(recipients));
    });
  }
  // Reached when no users were given and the groups, if any, had no members.
  if (recipients->order.empty())
    return PlanStep::failed(NotifyError::service("there were no Nextcloud targets to notify"));
  // The newer path applies from version 21, which is also the default; a URL with `version=20`
  // gets the older one.
  const std::string path = state->version >= 21
                               ? "/ocs/v2.php/apps/notifications/api/v2/admin_notifications/"
                               : "/ocs/v2.php/apps/admin_notifications/api/v1/notifications/";
  static constexpr std::uint16_t kAccepted[] = {200};
  std::vector<PlanStep> steps;
  steps.reserve(recipients->order.size());
  for (const auto& name : recipients->order) {
    // The clone brings the finished form body along, so only the address differs between users.
    OutgoingRequest request = clone_request(state->post);
    request.url = state->base + path + percent_encode(name, "/");
    steps.push_back(labelled_request_step(expect_status(std::move(request), kAccepted), name));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace nextcloud

constinit const ServiceDetails nextcloud_details = {
    .id = "nextcloud",
    .name = "Nextcloud",
    .schemes = nextcloud::kSchemes,
    .service_url = "https://nextcloud.com/",
    .constructor = construct_service<Nextcloud, parse_nextcloud_url>,
    .formats = nextcloud::kFormats,
    .templates = nextcloud::kTemplates,
    .tokens = nextcloud::kTokens,
    .params = nextcloud::kParams,
    .title_maxlen = 255,
    .body_maxlen = 4000,
};

Result<Nextcloud> parse_nextcloud_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, nextcloud_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  // Targets from `to` are added to those from the path, not used in their place.
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : unique_items_of_text(*to)) targets.push_back(std::move(item));
  const auto version = arg_decoded(nextcloud_details, url, "version");
  const auto prefix = arg_decoded(nextcloud_details, url, "url_prefix");
  Nextcloud nc;
  nc.headers = url.plus_pairs;
  for (const auto& entry : unique_items(targets)) {
    // `*` and `everyone` both become `all`, and push_unique keeps that from being looked up twice.
    // Removing duplicates from the raw entries can't catch this, as their spellings differ.
    if (const auto g = nextcloud::group_pattern().match_at(entry)) {
      push_unique(nc.groups, g->matched(2) ? std::string("all") : std::string(g->group(1)));
    } else if (const auto u = nextcloud::user_pattern().match_at(entry)) {
      nc.users.emplace_back(u->group(1));
    } else {
      // A bad entry such as `a.b` is skipped with a warning, and the rest of the URL still counts.
      log::warn(nextcloud::kLogTarget, "Nextcloud: ignored an invalid user/group");
      warning_push("Nextcloud: ignored an invalid user/group");
    }
  }
  if (version) {
    // Text that isn't a number, or a value below 1, rejects the URL instead of falling back to 21.
    const auto n = text_to_int(*version);
    if (!n || *n < 1)
      return std::unexpected(NotifyError::config(nextcloud_details.name,
                                                 "an invalid Nextcloud version was specified"));
    nc.version = *n;
  }
  const std::string host = percent_decode(url.host);
  nc.base = fmt::format("{}://{}", url.secure ? "https" : "http", host);
  if (url.port) nc.base += fmt::format(":{}", *url.port);
  std::string prefix_path;
  // Outer slashes are stripped and one is put back in front, because the request paths bring their
  // own: `nc` and `/nc/` both add `/nc`.
  if (prefix && !prefix->empty()) {
    std::string_view p = *prefix;
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
    prefix_path = "/" + std::string(p);
    nc.base += prefix_path;
  }
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  const std::string password = url.password ? percent_decode(*url.password) : std::string();
  // The order is fixed: debug() masks the password by its position, index 2. Targets, version and
  // headers are left out, so URLs that differ only in those share an identity.
  nc.id = {url.secure ? "nclouds" : "ncloud",
           user,
           password,
           host,
           url.port ? fmt::format("{}", *url.port) : std::string(),
           prefix_path};
  // An empty user name is treated as none, which turns off basic authentication, even if a
  // password was given.
  if (!user.empty()) nc.user = user;
  if (url.password) nc.password = Secret(password);
  return nc;
}

std::string Nextcloud::debug() const {
  DebugStruct out("Nextcloud");
  // The identity parts hold the password: masked there too.
  std::vector<std::string> shown = id;
  // The size test covers an object that wasn't filled by the parser and has no parts. An empty
  // password stays empty, which shows that none was set.
  if (shown.size() > 2 && !shown[2].empty()) shown[2] = "***";
  out.field("base", base)
      .field("user", user)
      .raw("password", debug_optional(password))
      .field("version", version)
      .raw("headers", debug_pairs(headers))
      .raw("users", debug_list(users))
      .raw("groups", debug_list(groups))
      .raw("id", debug_list(shown));
  return out.finish();
}

ServiceIdentity Nextcloud::identity_parts() const { return ServiceIdentity::of(id); }

PlanStep Nextcloud::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // A message without a title uses the application's description, and an empty body leaves out
  // `longMessage` altogether.
  HeaderList form = {
      {"shortMessage", message.title.empty() ? context.asset.app_desc : message.title}};
  if (!message.body.empty()) form.emplace_back("longMessage", message.body);
  // Gives lookups and notifications the same headers and login. It captures by reference, so it
  // must not outlive this call.
  const auto common = [&](OutgoingRequest request) {
    request = append_header(std::move(request), "User-Agent", context.asset.app_id);
    request = append_header(std::move(request), "OCS-APIREQUEST", "true");
    request = append_header(std::move(request), "Accept", "application/json");
    request = set_headers(std::move(request), headers);
    if (user)
      request =
          basic_auth(std::move(request), *user, password ? password->expose() : std::string());
    return request;
  };
  auto state = std::make_shared<nextcloud::State>();
  state->base = base;
  state->post = form_body(common(new_request(HttpMethod::Post, "")), form);
  state->get = common(new_request(HttpMethod::Get, ""));
  state->version = version;
  auto recipients = std::make_shared<nextcloud::Recipients>();
  // Users named in the URL go in first, so they head the sending order, and a group that also
  // contains them adds nothing.
  for (const auto& u : users) recipients->add(u);
  // `groups` is passed as a copy, which the steps use up; the service object stays unchanged and
  // can plan the next message.
  return nextcloud::nextcloud_next_step(std::move(state), context.store, groups,
                                        std::move(recipients));
}

}  // namespace tidewing::services
