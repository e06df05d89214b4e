// Which local files a target may touch. Every file a service reads or writes goes through
// `local_file_allowed`; the engine runs file operations through `guarded_file_operation`.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/task.hpp"
#include "core/store.hpp"
#include "core/trust.hpp"
#include "http/platform.hpp"

namespace tidewing {

struct SendContext;

// Whether a target of this trust may touch a local file its URL names: a `Local` target any
// file, a `Remote` one only files inside its own storage folder (absolute paths that stay
// there once "." and ".." are resolved).
bool local_file_allowed(SettingsTrust trust, const StoreHandle& store,
                        const std::filesystem::path& path);
bool local_file_allowed(const SendContext& context, const std::filesystem::path& path);
// The platform's file operation when `local_file_allowed`; else a probe finds nothing and
// every other operation fails as a file that cannot be opened does.
Task<Result<FileOutcome>> guarded_file_operation(SettingsTrust trust, const StoreHandle& store,
                                                 Platform& platform, const FileOp& operation);

}  // namespace tidewing
