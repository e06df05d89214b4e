// Small service kinds for the registry and target tests: records with templates, tokens and
// parameters shaped like real kinds, and a service type that implements only the two required
// operations.
#pragma once

#include <memory>
#include <string>

#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::test {

// Implements debug() and build_plan() only.
class MinimalService : public NotifyService {
 public:
  explicit MinimalService(std::string host) : host_(std::move(host)) {}
  std::string debug() const override {
    return DebugStruct("Minimal").field("host", host_).finish();
  }
  PlanStep build_plan(const PreparedMessage&, const SendContext&) const override {
    return PlanStep::done();
  }

 private:
  std::string host_;
};

// Names its account by two texts.
class NamedService : public MinimalService {
 public:
  using MinimalService::MinimalService;
  ServiceIdentity identity_parts() const override { return ServiceIdentity::of({"acct", "42"}); }
};

class AnonymousService : public MinimalService {
 public:
  using MinimalService::MinimalService;
  ServiceIdentity identity_parts() const override { return ServiceIdentity::none(); }
};

inline Result<std::unique_ptr<NotifyService>> construct_minimal(const ParsedUrl& url) {
  if (url.host == "refuse") return std::unexpected(NotifyError::config("Minimal", "refused"));
  if (url.host == "named") return std::make_unique<NamedService>(url.host);
  if (url.host == "anon") return std::make_unique<AnonymousService>(url.host);
  return std::make_unique<MinimalService>(url.host);
}

inline constexpr std::string_view kTokenSchemes[] = {"tokn", "tokns"};
inline constexpr std::string_view kTokenTemplates[] = {"{schema}://{token}",
                                                       "{schema}://{token}/{target}"};
inline constexpr ArgSpec kTokenTokens[] = {
    {.key = "token", .name = "Token", .required = true, .secret = true},
    {.key = "target", .name = "Target"},
};
inline constexpr std::string_view kModeValues[] = {"a", "b"};
inline constexpr std::string_view kModeAliases[] = {"m", "style"};
inline constexpr ArgSpec kTokenParams[] = {
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "b",
     .values = kModeValues,
     .aliases = kModeAliases},
    {.key = "count", .name = "Count", .type = ArgType::Int, .default_value = "7"},
    {.key = "badint", .name = "Bad", .type = ArgType::Int, .default_value = "x"},
    {.key = "on", .name = "On", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "off", .name = "Off", .type = ArgType::Bool, .default_value = "no"},
    {.key = "target", .name = "Target param", .default_value = "param-default"},
};
inline constexpr BodyFormat kTextFormat[] = {BodyFormat::Text};

// Like a webhook kind whose token sits in the host position.
inline constexpr ServiceDetails kTokenKind{
    .id = "tokenkind",
    .name = "Token Kind",
    .schemes = kTokenSchemes,
    .service_url = "https://token.invalid",
    .constructor = construct_minimal,
    .formats = kTextFormat,
    .templates = kTokenTemplates,
    .tokens = kTokenTokens,
    .params = kTokenParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

inline constexpr std::string_view kHostSchemes[] = {"hostk", "hostks", "tokn"};
inline constexpr std::string_view kHostTemplates[] = {"{schema}://{user}:{password}@{host}/{token}",
                                                      "{schema}://{host}:{port}"};
inline constexpr ArgSpec kHostTokens[] = {
    {.key = "user", .name = "User"},
    {.key = "password", .name = "Password", .secret = true},
    {.key = "host", .name = "Host", .required = true},
    {.key = "token", .name = "Token", .secret = true},
};

// A kind addressed by host name, whose secrets are elsewhere.
inline constexpr ServiceDetails kHostKind{
    .id = "hostkind",
    .name = "Host Kind",
    .schemes = kHostSchemes,
    .constructor = construct_minimal,
    .templates = kHostTemplates,
    .tokens = kHostTokens,
};

}  // namespace tidewing::test
