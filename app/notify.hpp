// The default command: gather the URLs, check them and the tag selection, then send.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "base/env.hpp"
#include "base/task.hpp"
#include "cli/opts.hpp"
#include "core/notifier.hpp"
#include "core/registry.hpp"
#include "http/platform.hpp"
#include "logging.hpp"

namespace tidewing::app {

// Backslash escapes \n, \r, \t and \\ become their characters; any other stays as written.
std::string expand_escapes(std::string_view text);

// The body read from stdin, or exit code 1 (logged) when it failed or is not UTF-8.
std::expected<std::string, int> read_stdin_body(std::expected<std::string, std::error_code> read);

// "      tags: a, b" with the tag names sorted; nothing when there is no tag.
void print_tags_line(Output& out, const std::vector<TagSpec>& tags);

// The numbered listing of what a run would send, with the unresolved template entries.
void print_dry_run(Output& out, const AsyncTidewing& notifier, const std::vector<std::string>& urls,
                   const TagFilter& filter, const TemplateVars& vars, const Env& env);

// The exit code: 0 every target notified, 4 some, 1 none; 1 also when stdin or an attachment
// cannot be read or nothing usable loaded; 2 for a bad --template-var, no URLs or an unusable
// URL or configuration text; 3 when no target matches the tags.
Task<int> run_notify(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                     PlatformHandle platform, Output& out, CustomServices custom = {});

}  // namespace tidewing::app
