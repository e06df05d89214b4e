// The interface every configured service instance implements. A new service provides debug()
// and build_plan(); the other operations have defaults that ask for nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "convert/format.hpp"
#include "core/plan.hpp"
#include "core/store.hpp"

namespace tidewing {

struct ParsedUrl;
struct PreparedMessage;

// Title, body and line limits that replace the record's for one message.
struct MessageLimits {
  unsigned title_maxlen = 0;
  unsigned body_maxlen = 0;
  unsigned body_max_line_count = 0;
  bool operator==(const MessageLimits&) const = default;
};

// Which account an instance talks to: derived from its URL, none at all, or named by texts.
struct ServiceIdentity {
  enum class Kind : std::uint8_t { FromUrl, None, Parts };
  Kind kind = Kind::FromUrl;
  std::vector<std::string> parts;

  static ServiceIdentity from_url() { return {Kind::FromUrl, {}}; }
  static ServiceIdentity none() { return {Kind::None, {}}; }
  static ServiceIdentity of(std::vector<std::string> parts) {
    return {Kind::Parts, std::move(parts)};
  }
};

class NotifyService {
 public:
  virtual ~NotifyService();

  // The type's name and its fields by name; secrets print as "***".
  virtual std::string debug() const = 0;
  virtual PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const = 0;

  virtual std::optional<MessageLimits> limits_override(std::string_view title,
                                                       std::string_view body, BodyFormat format,
                                                       const SendContext& context) const;
  virtual std::optional<std::string> dialect_convert(std::string_view body,
                                                     BodyFormat format) const;
  virtual bool splits_converted_markup() const;
  virtual ServiceIdentity identity_parts() const;
  virtual std::vector<FileOp> local_resources(const SendContext& context) const;
  virtual std::vector<OutgoingRequest> remote_fetches(const SendContext& context) const;
  virtual std::vector<StoreHandle> extra_resources(const SendContext& context) const;
  virtual std::optional<PlanStep> teardown_request(const SendContext& context) const;
};

// The one constructor of a registry record (`ServiceDetails::constructor`): `Parse` checks
// and reads the URL into the service object, which the record's caller then owns.
template <class Service, Result<Service> (*Parse)(const ParsedUrl&)>
Result<std::unique_ptr<NotifyService>> construct_service(const ParsedUrl& url) {
  auto service = Parse(url);
  if (!service) return std::unexpected(std::move(service.error()));
  return std::make_unique<Service>(std::move(*service));
}

// Writes "Name { a: 1, b: \"text\", c: \"***\" }", the one debug layout of service types.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);
  DebugStruct& field(std::string_view name, std::string_view text);  // quoted, escaped
  DebugStruct& field(std::string_view name, const char* text) {
    return field(name, std::string_view(text));
  }
  DebugStruct& field(std::string_view name, const std::string& text) {
    return field(name, std::string_view(text));
  }
  DebugStruct& field(std::string_view name, const Secret& secret);
  DebugStruct& field(std::string_view name, const std::optional<std::string>& text);
  DebugStruct& field(std::string_view name, std::int64_t number);
  DebugStruct& field(std::string_view name, bool flag);
  // A value already written in debug form.
  DebugStruct& raw(std::string_view name, std::string_view debug_text);
  std::string finish() const;

 private:
  std::string out_;
  bool first_ = true;
};

// The debug form of a text: double-quoted with quotes, backslashes and controls escaped.
std::string debug_quote(std::string_view text);

}  // namespace tidewing
