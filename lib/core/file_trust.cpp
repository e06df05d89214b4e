/*
 * Compares a path with the target's trust and its store's folder before a file operation reaches
 * the platform, and answers a refused operation itself.
 */
#include "core/file_trust.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/plan.hpp"

namespace tidewing {

bool local_file_allowed(SettingsTrust trust, const StoreHandle& store,
                        const std::filesystem::path& path) {
  if (trust == SettingsTrust::Local) return true;
  if (!store || !path.is_absolute()) return false;
  const auto folder = store->path();
  if (!folder || folder->empty()) return false;
  // The comparison works on path components, not on text prefixes: with the folder /data/ab,
  // /data/ab/../x becomes /data/x and is refused as "../x", and /data/abc is refused as "../abc".
  const auto inside = path.lexically_normal().lexically_relative(folder->lexically_normal());
  return !inside.empty() && *inside.begin() != "..";
}

bool local_file_allowed(const SendContext& context, const std::filesystem::path& path) {
  return local_file_allowed(context.trust, context.store, path);
}

Task<Result<FileOutcome>> guarded_file_operation(SettingsTrust trust, const StoreHandle& store,
                                                 Platform& platform, const FileOp& operation) {
  // The reference points into operation, which the caller must keep alive until the task
  // completes.
  const std::string& path =
      std::visit([](const auto& op) -> const std::string& { return op.path; }, operation);
  if (local_file_allowed(trust, store, path)) co_return co_await platform.file_operation(operation);
  log::warn("tidewing::plan", "{}: a remotely configured target may not use this local file", path);
  if (std::holds_alternative<fileop::Probe>(operation))
    co_return FileOutcome{fileoutcome::Probe{std::nullopt}};
  co_return std::unexpected(NotifyError::transient(fmt::format("{}: Permission denied", path)));
}

}  // namespace tidewing
