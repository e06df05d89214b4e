// File: appends the notification as one JSON line (the JSON webhook's object) to the file its
// URL names, creating the file when it is missing.
#pragma once

#include <memory>
#include <string>

#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails file_details;

class File : public NotifyService {
 public:
  std::string path;
  HeaderList payload;  // the ":" list: changes to the JSON object

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<File> parse_file_url(const ParsedUrl& url);
PlanStep on_file_appended(Result<FileOutcome> result);

}  // namespace tidewing::services
