// The OpenPGP protection of e-mail messages: each message entity signed, encrypted, or signed
// then encrypted as the `pgp` mode asks, its Autocrypt header, and the key files and fetches
// the service asks the engine for before it builds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/plan.hpp"
#include "services/common/mime.hpp"
#include "services/email/email.hpp"

namespace tidewing::services {

struct ProtectedEntity {
  MimePart entity;
  std::optional<std::string> autocrypt;
};

// Whether this build may generate a key pair for the sender: no `pgppub`, the asset's
// `pgp_autogen`, and a storage folder.
bool pgp_key_generation_allowed(const Email& email, const SendContext& context);

// One message's entity protected as `email.pgp` says; a pair generated on the way is left in
// `generated` (at most one per build).
Result<ProtectedEntity> protect_email_entity(const Email& email, MimePart entity,
                                             std::string_view target_address,
                                             std::string_view subject, const SendContext& context,
                                             std::optional<GeneratedKeys>& generated);

std::vector<FileOp> email_local_resources(const Email& email, const SendContext& context);
std::vector<OutgoingRequest> email_remote_fetches(const Email& email, const SendContext& context);

}  // namespace tidewing::services
