/*
 * Appends each notification to a local file as a single JSON record. parse_file_url takes the
 * target path from the URL's raw text and keeps the colon pairs, which build_plan later applies to
 * the JSON object. The append's outcome goes to on_file_appended, which decides whether the plan
 * succeeds.
 */
#include "services/local/file.hpp"

#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"
#include "services/common/webhook.hpp"
#include "services/webhook/json.hpp"

namespace tidewing::services {

namespace file {

constexpr std::string_view kSchemes[] = {"file"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"{schema}://{path}"};

constexpr ArgSpec kTokens[] = {
    {.key = "path", .name = "File Path", .type = ArgType::String, .required = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "payload", .name = "Payload Extras", .type = ArgType::String, .prefix = ":"},
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace file

constinit const ServiceDetails file_details = {
    .id = "file",
    .name = "File",
    .schemes = file::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<File, parse_file_url>,
    .formats = file::kFormats,
    .templates = file::kTemplates,
    .tokens = file::kTokens,
    .params = file::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<File> parse_file_url(const ParsedUrl& url) {
  std::string_view text = url.url_text;
  const auto sep = text.find("://");
  text = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 3);
  text = text.substr(0, text.find('?'));
  std::string path = percent_decode(text);
  // A drive path loses the slash that the URL form puts before it: "/C:/logs/a" becomes
  // "C:/logs/a".
  if (path.size() >= 3 && path[0] == '/' && file::is_ascii_letter(path[1]) && path[2] == ':') {
    path.erase(0, 1);
  }
  // A trailing slash names a directory, which cannot be appended to.
  if (path.empty() || path.ends_with('/')) {
    return std::unexpected(NotifyError::config(
        file_details.name, "a file path is required, e.g. file:///var/log/alerts.jsonl"));
  }
  File out;
  out.path = std::move(path);
  out.payload = url.colon_pairs;
  return out;
}

std::string File::debug() const {
  DebugStruct out("File");
  out.field("path", path);
  out.raw("payload", debug_pairs(payload));
  return out.finish();
}

// An append error fails the plan, since the file is the delivery itself.
PlanStep on_file_appended(Result<FileOutcome> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  return PlanStep::done();
}

PlanStep File::build_plan(const PreparedMessage& message, const SendContext&) const {
  std::string line = insert_json_extras(build_json_payload(message), payload, message.body);
  // The newline ends the record, so the next append starts on its own line.
  line.push_back('\n');
  return file_step(fileop::Append{.path = path, .bytes = std::move(line)}, on_file_appended);
}

}  // namespace tidewing::services
