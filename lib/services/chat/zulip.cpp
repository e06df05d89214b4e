#include "services/chat/zulip.hpp"

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/target_list.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace zulip {

constexpr std::string_view kSchemes[] = {"zulip"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{botname}@{organization}/{token}",
                                           "{schema}://{botname}@{organization}/{token}/{targets}"};
constexpr std::string_view kNamePattern = "^[A-Z0-9_-]{1,32}$";
constexpr std::string_view kTokenPattern = "^[A-Z0-9]{32}$";
// These keys have to match the two target entries in kTokens, since targets_arg refers to them by
// name.
constexpr std::string_view kTargetsGroup[] = {"target_stream", "target_user"};
constexpr ArgSpec kTokens[] = {
    {.key = "botname", .name = "Bot Name", .required = true, .pattern = kNamePattern},
    {.key = "organization", .name = "Organization", .required = true, .pattern = kNamePattern},
    {.key = "target_stream", .name = "Target Stream"},
    {.key = "target_user", .name = "Target User", .type = ArgType::Email},
    targets_arg(kTargetsGroup),
    {.key = "token", .name = "Token", .required = true, .secret = true, .pattern = kTokenPattern},
};
constexpr ArgSpec kParams[] = {
    kChatToArg,
    kChatTokenArg,
};

}  // namespace zulip

constinit const ServiceDetails zulip_details = {
    .id = "zulip",
    .name = "Zulip",
    .schemes = zulip::kSchemes,
    .service_url = kZulipHomePage,
    .constructor = construct_service<Zulip, parse_zulip_url>,
    .formats = zulip::kFormats,
    .templates = zulip::kTemplates,
    .tokens = zulip::kTokens,
    .params = zulip::kParams,
    .title_maxlen = 60,
    .body_maxlen = 10000,
};

Result<Zulip> parse_zulip_url(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> token = query_value_decoded(url, "token");
  // With a token in the query the whole path is targets; otherwise the first path item is the
  // token and has to leave the list, or it would be posted to as a stream.
  if (!token && !items.empty()) {
    token = std::move(items.front());
    items.erase(items.begin());
  }
  if (const auto to = query_value_decoded(url, "to")) {
    // "#dev, ops" gives "dev" and "ops"; the leading separator also yields an empty piece, which
    // is skipped. The at sign is not a separator, so addresses stay whole.
    static const Regex separators = Regex::fixed(R"([ \t\r\n,#\\/]+)");
    for (const auto piece : separators.split(*to))
      if (!piece.empty()) items.emplace_back(piece);
  }

  // Anchored at the start alone, so the name ends at the first character outside the set: "alerts
  // bot" gives "alerts".
  static const Regex name_start = Regex::fixed("(?i)^[A-Z0-9_-]{1,32}");
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  const auto name = name_start.find(user);
  if (!name)
    return std::unexpected(config_error(zulip_details, "the Zulip botname specified is invalid"));
  std::string botname(name->group(0));
  // build_plan appends "-bot" itself, so "alerts-bot" and "alerts" must both be stored as
  // "alerts".
  if (botname.size() >= 4 && botname.ends_with("-bot")) botname.resize(botname.size() - 4);

  // The first label is the organisation and the rest the domain: "acme.example.com" splits into
  // "acme" and "example.com". A bare "acme" has no hostname group and falls back to
  // kZulipHostedDomain below.
  static const Regex host_start =
      Regex::fixed(R"((?i)^(?P<org>[A-Z0-9_-]{1,32})(\.(?P<hostname>[^\s]+))?)");
  const std::string host = percent_decode(url.host);
  const auto org = host_start.find(host);
  if (!org)
    return std::unexpected(
        config_error(zulip_details, "the Zulip organization specified is invalid"));

  // The "i" flag lets lower-case letters through the upper-case pattern. A missing token and a
  // malformed one end in the same error.
  auto checked = token ? regex_check(*token, zulip::kTokenPattern, "i") : std::nullopt;
  if (!checked)
    return std::unexpected(config_error(zulip_details, "the Zulip token specified is invalid"));

  Zulip zulip;
  zulip.botname = std::move(botname);
  zulip.organization = std::string(*org->named("org"));
  zulip.hostname = std::string(org->named("hostname").value_or(kZulipHostedDomain));
  zulip.token = std::move(*checked);
  zulip.targets = unique_items(items);
  // A URL without targets posts to the stream "general", which keeps build_plan from planning
  // nothing.
  if (zulip.targets.empty()) zulip.targets.emplace_back("general");
  return zulip;
}

std::string Zulip::debug() const {
  return DebugStruct("Zulip")
      .field("botname", botname)
      .field("organization", organization)
      .field("hostname", hostname)
      .field("token", token)
      .raw("targets", debug_list(targets))
      .finish();
}

PlanStep Zulip::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string endpoint = fmt::format("https://{}.{}/api/v1/messages", organization, hostname);
  const BasicCredentials credentials{
      .user = fmt::format("{}-bot@{}.{}", botname, organization, hostname),
      .password = token.expose()};
  // The lambda borrows endpoint, credentials and the message by reference, so it must run before
  // build_plan returns.
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& target) {
    // A target that parses as an e-mail address becomes a private message to the parsed address;
    // other text is taken as a stream name and sent as written.
    const auto address = e_mail_parse(target);
    const ChatPost post{
        .url = endpoint,
        .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        .basic = credentials,
        .body = FormPairs{{{"subject", message.title},
                           {"content", message.body},
                           {"type", address ? "private" : "stream"},
                           {"to", address ? address->full_email : target}}},
    };
    return chat_post_step(post, message.body, context);
  }));
}

}  // namespace tidewing::services
