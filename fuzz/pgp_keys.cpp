// libFuzzer target: the OpenPGP readers of key texts from files, URLs and Web Key Directories
// (armor, packet headers, MPIs, key entries with their signatures, the signer, the public
// part for Autocrypt, the choice of the encryption key) take any bytes, armored or binary,
// without reading past them, and what they give back keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/email/pgp/encrypt.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"
#include "support/recording_platform.hpp"

namespace sv = tidewing::services;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void read_keys(std::string_view text) {
  static const tidewing::test::FakeEnv env;
  const std::string bytes = sv::pgp_key_bytes(text);
  for (const bool secret : {false, true}) {
    const auto entries = sv::read_pgp_key_entries(bytes, secret, 1700000000);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      require(entry.body.data() >= bytes.data() &&
              entry.body.data() + entry.body.size() <= bytes.data() + bytes.size());
      if (const auto length = sv::pgp_public_part_length(entry.body))
        require(*length <= entry.body.size());
    }
  }
  if (const auto signer = sv::read_pgp_signer(text)) {
    require(signer->fingerprint.size() == 20 && signer->key_id == signer->fingerprint.substr(12));
    require(signer->rsa || signer->ed25519);
  } else {
    require(!signer.error().empty());
  }
  if (const auto packets = sv::pgp_public_key_packets(text)) {
    // The public part reads again as packets, and cutting it once more changes nothing.
    require(sv::pgp_public_key_packets(*packets) == packets);
  }
  if (const auto header = sv::autocrypt_header_value(text, "a@example.org"))
    require(header->starts_with("addr=a@example.org; prefer-encrypt=mutual; keydata="));
  const auto message = sv::encrypt_pgp_data(text, "data", env, "a@example.org");
  if (message)
    require(sv::read_pgp_armor(*message).has_value());
  else
    require(!message.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_keys(input);
  // The same bytes armored, so that the readers behind the armor see them too.
  const std::string armored = sv::armor_pgp_block("PUBLIC KEY BLOCK", input);
  require(sv::read_pgp_armor(armored) == std::string(input));
  read_keys(armored);

  std::string_view rest = input;
  while (const auto packet = sv::parse_pgp_packet_header(rest)) {
    require(packet->rest.size() < rest.size());
    std::size_t at = 0;
    while (const auto mpi = sv::read_pgp_mpi(packet->body, at)) require(at <= packet->body.size());
    (void)sv::pgp_key_flags(packet->body);
    rest = packet->rest;
  }
  return 0;
}
