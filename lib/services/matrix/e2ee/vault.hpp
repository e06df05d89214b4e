// The sealed state vault: the end-to-end encryption state of a Matrix account kept in the
// session's state store as AES-256-GCM records under a key derived from the URL's password or
// token, or as plain JSON when the URL has no secret.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "services/matrix/e2ee/mod.hpp"

namespace tidewing::services::matrix {
struct MatrixSession;
}

namespace tidewing::services::matrix::e2ee {

inline constexpr std::string_view kVaultLog = "tidewing::services::matrix::e2ee::vault";

// Part of the stored format: records sealed by one version open in the next only while this
// text stays as it is. It is no secret (the URL's secret is).
inline constexpr std::string_view kVaultSalt = "tidewing-matrix-e2ee-vault";
static_assert(kVaultSalt.size() == 26);

// The AES-256-GCM key of the session's settings; none without a password or token.
std::optional<SecretBytes> vault_key(const MatrixSession& session);
// The value under `key`, opened when sealed; none when nothing usable is there. A plain value
// is sealed in place once a key exists; a sealed one that does not open is reported and removed.
std::optional<nlohmann::json> vault_load(MatrixSession& session, std::string_view key);
// Writes `value` under `key`, sealed when a key exists; false when nothing was written.
bool vault_store(MatrixSession& session, std::string_view key, const nlohmann::json& value);

}  // namespace tidewing::services::matrix::e2ee
