/*
 * Supplies the defaults of the optional NotifyService operations, which answer with nullopt,
 * false, an empty list or a URL-based identity, so a service overrides just what it needs. It also
 * writes the debug text of services: the typed field() overloads turn a value into text and pass
 * it to raw(), which adds the separators, and finish() closes the brace on a copy, leaving the
 * builder unchanged.
 */
#include "core/service.hpp"

#include <fmt/format.h>

namespace tidewing {

NotifyService::~NotifyService() = default;

std::optional<MessageLimits> NotifyService::limits_override(std::string_view, std::string_view,
                                                            BodyFormat, const SendContext&) const {
  return std::nullopt;
}

std::optional<std::string> NotifyService::dialect_convert(std::string_view, BodyFormat) const {
  return std::nullopt;
}

bool NotifyService::splits_converted_markup() const { return false; }

ServiceIdentity NotifyService::identity_parts() const { return ServiceIdentity::from_url(); }

std::vector<FileOp> NotifyService::local_resources(const SendContext&) const { return {}; }

std::vector<OutgoingRequest> NotifyService::remote_fetches(const SendContext&) const { return {}; }

std::vector<StoreHandle> NotifyService::extra_resources(const SendContext&) const { return {}; }

std::optional<PlanStep> NotifyService::teardown_request(const SendContext&) const {
  return std::nullopt;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

DebugStruct& DebugStruct::raw(std::string_view name, std::string_view debug_text) {
  out_ += first_ ? " { " : ", ";
  first_ = false;
  out_ += name;
  out_ += ": ";
  out_ += debug_text;
  return *this;
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view text) {
  return raw(name, debug_quote(text));
}

DebugStruct& DebugStruct::field(std::string_view name, const Secret&) {
  // The secret parameter has no name, so its value cannot reach the output; even its length stays
  // hidden.
  return raw(name, "\"***\"");
}

DebugStruct& DebugStruct::field(std::string_view name, const std::optional<std::string>& text) {
  // The wrapper keeps an absent text apart from an empty one: None against Some("").
  return raw(name, text ? "Some(" + debug_quote(*text) + ")" : std::string("None"));
}

DebugStruct& DebugStruct::field(std::string_view name, std::int64_t number) {
  return raw(name, fmt::format("{}", number));
}

DebugStruct& DebugStruct::field(std::string_view name, bool flag) {
  return raw(name, flag ? "true" : "false");
}

// Without any field no brace was opened, so the bare name is returned.
std::string DebugStruct::finish() const { return first_ ? out_ : out_ + " }"; }

}  // namespace tidewing
