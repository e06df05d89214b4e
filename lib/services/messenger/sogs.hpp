// Session Open Group Server: a bot message posted into rooms of a Session open group server,
// wrapped in two length-delimited fields, signed with the bot's Ed25519 key, and sent with
// the open group request-signing headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ed25519.hpp"
#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails sogs_details;

inline constexpr std::size_t kSogsReplyLimit = 32768;

class Sogs : public NotifyService {
 public:
  Sogs(std::string base, std::string server_key, Secret seed, Ed25519Key bot,
       std::vector<std::string> rooms)
      : base(std::move(base)),
        server_key(std::move(server_key)),
        seed(std::move(seed)),
        bot(std::move(bot)),
        rooms(std::move(rooms)) {}

  std::string base;
  std::string server_key;  // 32 bytes
  Secret seed;             // 64 lower-case hexadecimal digits
  Ed25519Key bot;
  std::vector<std::string> rooms;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Sogs> parse_sogs_url(const ParsedUrl& url);
// 0x0A, the length of `bytes` as a varint, then `bytes`.
std::string sogs_length_field(std::string_view bytes);
// The posted message data: two nested fields around the body, then 0x80.
std::string sogs_message_data(std::string_view body);

}  // namespace tidewing::services
