/*
 * Reads and writes the OpenPGP wire format: packet headers, multiprecision integers, signature
 * subpackets, fingerprints and ASCII armor. Parsing functions return views into the caller's
 * buffer, which must outlive them, and report malformed input as an empty optional. Walking a key
 * means calling parse_pgp_packet_header repeatedly on the rest it returns; read_pgp_key_entries
 * does so and collects what the signatures say about each key. The writers produce forms that the
 * readers here accept.
 */
#include "services/email/pgp/packets.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/digest.hpp"
#include "base/parse.hpp"

namespace tidewing::services {

namespace mail_pgp_packets {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Reads up to four octets into 32 bits. The range is not checked here; callers compare it with the
// size beforehand.
std::uint32_t big_endian(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte_at(s, at + i);
  return v;
}

// The whole MPI at `at`: its length in octets including the bit count, or none.
std::optional<std::size_t> mpi_length(std::string_view body, std::size_t at) {
  if (at + 2 > body.size()) return std::nullopt;
  // The two-octet prefix counts bits, so it is rounded up: 9 bits occupy (9 + 7) / 8 = 2 octets.
  const std::size_t bytes = (big_endian(body, at, 2) + 7) / 8;
  if (at + 2 + bytes > body.size()) return std::nullopt;
  return 2 + bytes;
}

}  // namespace mail_pgp_packets

// Accepts both header formats and returns the body and whatever follows it. An empty optional
// means end of input as well as malformed input, so callers that care check for remaining octets
// first.
std::optional<PgpPacket> parse_pgp_packet_header(std::string_view bytes) {
  if (bytes.empty() || !(mail_pgp_packets::byte_at(bytes, 0) & 0x80)) return std::nullopt;
  const std::uint8_t first = mail_pgp_packets::byte_at(bytes, 0);
  std::uint8_t tag = 0;
  std::size_t header = 0, length = 0;
  // Bit 0x40 marks the newer format, where the tag fills the low six bits and the first length
  // octet decides how many more follow.
  if (first & 0x40) {
    tag = first & 0x3F;
    if (bytes.size() < 2) return std::nullopt;
    const std::uint8_t l = mail_pgp_packets::byte_at(bytes, 1);
    if (l < 192) {
      header = 2;
      length = l;
    } else if (l <= 223) {
      if (bytes.size() < 3) return std::nullopt;
      header = 3;
      // Two-octet lengths continue where the single octet stops: C0 00 is 192 and DF FF is 31 *
      // 256 + 255 + 192 = 8383.
      length = (std::size_t(l) - 192) * 256 + mail_pgp_packets::byte_at(bytes, 2) + 192;
    } else if (l == 255) {
      if (bytes.size() < 6) return std::nullopt;
      header = 6;
      length = mail_pgp_packets::big_endian(bytes, 2, 4);
    } else {
      return std::nullopt;  // partial body length
    }
  } else {
    // In the older format the tag has four bits and the low two select the length width. The octet
    // 99 has tag 6 and type 1, so a two-octet length follows.
    tag = (first >> 2) & 0x0F;
    const int type = first & 0x03;
    if (type == 3) return std::nullopt;  // indeterminate length
    const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
    if (bytes.size() < 1 + n) return std::nullopt;
    header = 1 + n;
    length = mail_pgp_packets::big_endian(bytes, 1, n);
  }
  // The header is already known to fit, so this subtraction cannot wrap, whereas adding a large
  // declared length to the header could where size_t has 32 bits.
  if (bytes.size() - header < length) return std::nullopt;
  return PgpPacket{tag, bytes.substr(header, length), bytes.substr(header + length)};
}

// Writes the newer header format with the shortest length form. Tags must stay below 64 to leave
// the two format bits intact.
std::string write_pgp_packet(std::uint8_t tag, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 6);
  out.push_back(static_cast<char>(0xC0 | tag));
  const std::size_t n = body.size();
  if (n <= 191) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 8383) {
    // The inverse of the two-octet decoding above: a body of 1000 octets gives 808 = 3 * 256 + 40,
    // written as 195 and 40.
    out.push_back(static_cast<char>((n - 192) / 256 + 192));
    out.push_back(static_cast<char>((n - 192) % 256));
  } else {
    out.push_back(static_cast<char>(0xFF));
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(body);
  return out;
}

// Strips leading zero octets and stores the exact bit count before the digits: 00 01 FF is 9 bits
// and becomes 00 09 01 FF. An empty or all-zero value is written as a zero count with no digits.
void write_pgp_mpi(std::string& out, std::string_view value) {
  std::size_t start = 0;
  while (start < value.size() && value[start] == '\0') ++start;
  const std::string_view digits = value.substr(start);
  std::size_t bits = digits.size() * 8;
  if (!digits.empty()) {
    std::uint8_t top = mail_pgp_packets::byte_at(digits, 0);
    // The first digit is nonzero after the stripping, so the shift reaches the top bit and the
    // loop ends.
    while (!(top & 0x80)) {
      top = static_cast<std::uint8_t>(top << 1);
      --bits;
    }
  }
  out.push_back(static_cast<char>((bits >> 8) & 0xFF));
  out.push_back(static_cast<char>(bits & 0xFF));
  out.append(digits);
}

// Returns the digits without their count and moves the position past both, so successive calls
// read successive fields. On failure the position stays where it was.
std::optional<std::string_view> read_pgp_mpi(std::string_view body, std::size_t& at) {
  const auto length = mail_pgp_packets::mpi_length(body, at);
  if (!length) return std::nullopt;
  const std::string_view value = body.substr(at + 2, *length - 2);
  at += *length;
  return value;
}

std::string pgp_algorithm_name(int id) {
  switch (id) {
    case 1:
    case 2:
    case 3:
      return "RSA";
    case 16:
      return "ElGamal";
    case 17:
      return "DSA";
    case 18:
      return "ECDH";
    case 19:
      return "ECDSA";
    case 22:
      // read_pgp_signer accepts id 22 with the Ed25519 OID before it asks for a name, so only
      // other curves reach this text.
      return "EdDSA on a curve other than Ed25519";
    case 25:
      return "X25519";
    case 27:
      return "Ed25519 in the RFC 9580 encoding";
    default:
      return fmt::format("algorithm {}", id);
  }
}

// Finds where the public fields of a version 4 key end, which in a secret key packet is where the
// secret part starts. RSA has two integers; ids 22 and 18 have an OID and a point, and 18 has KDF
// parameters besides. Other algorithms give none, because their layout is not known here.
std::optional<std::size_t> pgp_public_part_length(std::string_view body) {
  if (body.size() <= 5 || mail_pgp_packets::byte_at(body, 0) != 4) return std::nullopt;
  const int algorithm = mail_pgp_packets::byte_at(body, 5);
  std::size_t at = 6;
  if (algorithm >= 1 && algorithm <= 3) {
    for (int i = 0; i < 2; ++i) {
      const auto n = mail_pgp_packets::mpi_length(body, at);
      if (!n) return std::nullopt;
      at += *n;
    }
    return at;
  }
  if (algorithm != 22 && algorithm != 18) return std::nullopt;
  if (at >= body.size()) return std::nullopt;
  // This may step past the end of the body; mpi_length then finds no room for its two count octets
  // and returns none.
  at += 1 + mail_pgp_packets::byte_at(body, at);  // OID length octet and OID
  const auto point = mail_pgp_packets::mpi_length(body, at);
  if (!point) return std::nullopt;
  at += *point;
  if (algorithm == 18) {
    if (at >= body.size()) return std::nullopt;
    at += 1 + mail_pgp_packets::byte_at(body, at);  // KDF parameters
    if (at > body.size()) return std::nullopt;
  }
  return at;
}

namespace mail_pgp_packets {

// The data of the first subpacket of `type` in one subpacket area; none when absent or when
// the area is malformed before it.
std::optional<std::string_view> find_subpacket(std::string_view area, int type) {
  std::size_t at = 0;
  while (at < area.size()) {
    const std::uint8_t first = byte_at(area, at);
    std::size_t length = 0;
    if (first < 192) {
      length = first;
      at += 1;
    } else if (first < 255) {
      if (at + 2 > area.size()) return std::nullopt;
      length = (std::size_t(first) - 192) * 256 + byte_at(area, at + 1) + 192;
      at += 2;
    } else {
      if (at + 5 > area.size()) return std::nullopt;
      length = big_endian(area, at + 1, 4);
      at += 5;
    }
    // The length includes the type octet, so zero is malformed. Comparing with what remains keeps
    // the reads below inside the area.
    if (length == 0 || length > area.size() - at) return std::nullopt;
    // The top bit of the type octet is the critical flag and not part of the type number.
    if ((byte_at(area, at) & 0x7F) == type) return area.substr(at + 1, length - 1);
    at += length;
  }
  return std::nullopt;
}

// The hashed and the unhashed subpacket areas of a version 4 signature.
std::optional<std::pair<std::string_view, std::string_view>> subpacket_areas(
    std::string_view body) {
  if (body.size() <= 5 || byte_at(body, 0) != 4) return std::nullopt;
  // Octets 4 and 5 hold the size of the hashed area, which starts at offset 6.
  const std::size_t hashed = big_endian(body, 4, 2);
  if (6 + hashed > body.size()) return std::nullopt;
  const std::size_t at = 6 + hashed;
  // An unhashed area that is missing or overruns the body counts as empty; the hashed area is
  // still returned.
  std::string_view unhashed;
  if (at + 2 <= body.size()) {
    const std::size_t length = big_endian(body, at, 2);
    if (at + 2 + length <= body.size()) unhashed = body.substr(at + 2, length);
  }
  return std::pair{body.substr(6, hashed), unhashed};
}

std::optional<std::uint32_t> subpacket_time(std::string_view area, int type) {
  const auto data = find_subpacket(area, type);
  if (!data || data->size() != 4) return std::nullopt;
  return big_endian(*data, 0, 4);
}

// Whether a signature was made by the key with this fingerprint: its issuer fingerprint or
// issuer key ID names it, or it names no issuer at all. With no key (`fingerprint` empty), one
// that names an issuer is not its own.
bool issued_by(std::string_view hashed, std::string_view unhashed, std::string_view fingerprint) {
  for (const std::string_view area : {hashed, unhashed}) {
    // Subpacket 33 is a version octet followed by the 20-octet fingerprint, hence 21. The first
    // issuer found decides, with the hashed area consulted before the unhashed one.
    if (const auto issuer = find_subpacket(area, 33); issuer && issuer->size() == 21)
      return issuer->substr(1) == fingerprint;
    // Subpacket 16 has just the 8-octet key ID, compared with the last 8 octets of the
    // fingerprint.
    if (const auto issuer = find_subpacket(area, 16); issuer && issuer->size() == 8)
      return fingerprint.size() == 20 && *issuer == fingerprint.substr(12);
  }
  return true;
}

// Kept in step with the entries by index: one element is added for each key, so times[i] belongs
// to entries[i].
struct KeyTimes {
  std::uint32_t newest_signature = 0;
  std::optional<std::uint32_t> expires_after;  // seconds after the key's creation; 0: never
};

}  // namespace mail_pgp_packets

// Looks in the hashed area alone, because the signature does not cover the unhashed one. Only the
// first flags octet is returned, and none differs from a zero octet: it means that no flags were
// stated.
std::optional<std::uint8_t> pgp_key_flags(std::string_view body) {
  const auto areas = mail_pgp_packets::subpacket_areas(body);
  if (!areas) return std::nullopt;
  const auto flags = mail_pgp_packets::find_subpacket(areas->first, 27);
  if (!flags || flags->empty()) return std::nullopt;
  return mail_pgp_packets::byte_at(*flags, 0);
}

// The first pass assigns each signature to the key packet most recently seen and gathers flags,
// revocations and expiry times. The second pass applies expiry once the newest self-signature of
// each key is known. One unreadable packet makes the whole result none. Entry bodies are views
// into bytes.
std::optional<std::vector<PgpKeyEntry>> read_pgp_key_entries(std::string_view bytes, bool secret,
                                                             std::uint32_t now) {
  std::vector<PgpKeyEntry> entries;
  std::vector<mail_pgp_packets::KeyTimes> times;
  std::string primary_fingerprint;
  const std::uint8_t primary_tag = secret ? pgp_tag::kSecretKey : pgp_tag::kPublicKey;
  const std::uint8_t subkey_tag = secret ? pgp_tag::kSecretSubkey : pgp_tag::kPublicSubkey;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto packet = parse_pgp_packet_header(rest);
    if (!packet) return std::nullopt;
    rest = packet->rest;
    if (packet->tag == primary_tag || packet->tag == subkey_tag) {
      const bool subkey = packet->tag == subkey_tag;
      if (!subkey && entries.empty()) {
        // A fingerprint covers public fields only, so a secret key body is cut first; a public key
        // body is used whole.
        const auto length = secret ? pgp_public_part_length(packet->body)
                                   : std::optional<std::size_t>(packet->body.size());
        primary_fingerprint = pgp_fingerprint(packet->body.substr(0, length.value_or(0)));
      }
      entries.push_back({packet->body, subkey});
      times.emplace_back();
      continue;
    }
    if (packet->tag != pgp_tag::kSignature || entries.empty()) continue;
    PgpKeyEntry& entry = entries.back();
    if (const auto flags = pgp_key_flags(packet->body)) {
      entry.flags_known = true;
      entry.flags |= *flags;
    }
    // Revocations and expiry count only from signatures the primary key made.
    const auto areas = mail_pgp_packets::subpacket_areas(packet->body);
    if (!areas || !mail_pgp_packets::issued_by(areas->first, areas->second, primary_fingerprint))
      continue;
    const std::uint8_t type = mail_pgp_packets::byte_at(packet->body, 1);
    // The type has to suit the kind of key it follows: 0x28 revokes a subkey and 0x20 a primary
    // key.
    const bool revocation = entry.subkey ? type == 0x28 : type == 0x20;
    // Expiry is read from the binding signature of a subkey, or from a certification or direct-key
    // signature (0x1F) of a primary key.
    const bool self = entry.subkey ? type == 0x18 : (type >= 0x10 && type <= 0x13) || type == 0x1F;
    if (revocation) entry.state = PgpKeyState::Revoked;
    if (!self) continue;
    const std::uint32_t made = mail_pgp_packets::subpacket_time(areas->first, 2).value_or(0);
    mail_pgp_packets::KeyTimes& key_times = times.back();
    // The newest self-signature wins whatever the packet order, and on equal times the later
    // packet does. Its expiry replaces the older one even when it has none: with one made at 100
    // that sets an expiry and one at 200 that does not, the key does not expire.
    if (made < key_times.newest_signature) continue;
    key_times.newest_signature = made;
    key_times.expires_after = mail_pgp_packets::subpacket_time(areas->first, 9);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PgpKeyEntry& entry = entries[i];
    // Only keys still usable are tested, so a revoked key keeps that state and is not relabelled
    // as expired.
    if (entry.state != PgpKeyState::Usable || entry.body.size() < 5 ||
        mail_pgp_packets::byte_at(entry.body, 0) != 4)
      continue;
    // The sum is formed in 64 bits, since a creation time and a period of 32 bits each can exceed
    // that width. A key created at 1000 with a period of 500 counts as expired from 1500 on; a
    // period of 0 means no expiry.
    const std::uint64_t created = mail_pgp_packets::big_endian(entry.body, 1, 4);
    const std::uint64_t after = times[i].expires_after.value_or(0);
    if (after != 0 && created + after <= now) entry.state = PgpKeyState::Expired;
  }
  return entries;
}

// The framing under which a key is hashed: 0x99, a two-octet length and the public fields.
// Signatures over a key use the same octets, and subkeys get the same 0x99.
std::string pgp_fingerprint_input(std::string_view public_body) {
  std::string out;
  out.reserve(public_body.size() + 3);
  out.push_back(static_cast<char>(0x99));
  out.push_back(static_cast<char>((public_body.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(public_body.size() & 0xFF));
  out.append(public_body);
  return out;
}

std::string pgp_fingerprint(std::string_view public_body) {
  return sha1_digest(pgp_fingerprint_input(public_body));
}

std::string pgp_key_id(std::string_view public_body) {
  return pgp_fingerprint(public_body).substr(12);
}

// Appends the unprotected secret: a zero octet, the secret as an MPI, then a 16-bit sum of the
// MPI's octets including its bit count. A secret of 01 becomes 00 01 01 with the sum 2, so 00 02
// follows.
std::string pgp_secret_key_body(std::string_view public_body, std::string_view secret) {
  std::string mpi;
  write_pgp_mpi(mpi, secret);
  unsigned sum = 0;
  for (char c : mpi) sum += static_cast<std::uint8_t>(c);
  std::string out(public_body);
  out.push_back('\0');
  out += mpi;
  out.push_back(static_cast<char>((sum >> 8) & 0xFF));
  out.push_back(static_cast<char>(sum & 0xFF));
  return out;
}

namespace mail_pgp_packets {

// The CRC-24 of each byte value fed into a zero register, most significant bit first.
constexpr std::array<std::uint32_t, 256> kCrc24Table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      // The polynomial includes bit 24, so the XOR also clears the bit that was shifted out. Entry
      // 1 reaches bit 24 only at the eighth shift and ends as 864CFB.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
    table[i] = crc & 0xFFFFFF;
  }
  return table;
}();

}  // namespace mail_pgp_packets

// Handles one octet per step: the top octet of the register combined with the input selects the
// table entry. Empty data returns the start value B704CE.
std::uint32_t crc24(std::string_view data) {
  std::uint32_t crc = 0xB704CE;
  for (char c : data)
    crc = ((crc << 8) ^
           mail_pgp_packets::kCrc24Table[((crc >> 16) ^ static_cast<std::uint8_t>(c)) & 0xFF]) &
          0xFFFFFF;
  return crc;
}

namespace mail_pgp_packets {

// Three octets encode to exactly four base64 characters, so with its "=" the checksum line has the
// five characters read_pgp_armor looks for.
std::string crc24_bytes(std::string_view data) {
  const std::uint32_t crc = crc24(data);
  return {static_cast<char>((crc >> 16) & 0xFF), static_cast<char>((crc >> 8) & 0xFF),
          static_cast<char>(crc & 0xFF)};
}

}  // namespace mail_pgp_packets

// The empty line after the BEGIN line is required even without armor headers, as it separates them
// from the data. The kind has to be the same in both marker lines.
std::string armor_pgp_block(std::string_view kind, std::string_view data) {
  std::string out = fmt::format("-----BEGIN PGP {}-----\r\n\r\n", kind);
  const std::string encoded = base64_encode(data);
  for (std::size_t at = 0; at < encoded.size(); at += 64) {
    out.append(encoded, at, 64);
    out += "\r\n";
  }
  out += fmt::format("={}\r\n-----END PGP {}-----\r\n",
                     base64_encode(mail_pgp_packets::crc24_bytes(data)), kind);
  return out;
}

// Goes through the text line by line: everything before a BEGIN line is skipped, then armor
// headers, then data is collected up to the END line. Text after the block is not looked at, and a
// missing END line is tolerated. The kind of block is not compared with anything.
std::optional<std::string> read_pgp_armor(std::string_view text) {
  enum class Part { Before, Header, Data } part = Part::Before;
  std::string encoded;
  std::optional<std::string> checksum;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Lines are split at LF, so the CR of a CRLF ending is removed before the comparisons.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_text(line);
    pos = end + 1;
    if (part == Part::Before) {
      if (line.size() > 14 && line.starts_with("-----BEGIN PGP ")) part = Part::Header;
      if (end == text.size()) break;
      continue;
    }
    if (part == Part::Header) {
      // Base64 contains neither a colon nor a space, so ": " reliably tells a header line from
      // data.
      if (line.find(": ") != std::string_view::npos) {
        if (end == text.size()) break;
        continue;
      }
      // The first line without ": " ends the headers. A blank one is consumed as the separator,
      // while any other falls through and is treated as data.
      part = Part::Data;
      if (line.empty()) {
        if (end == text.size()) break;
        continue;
      }
    }
    if (line.size() > 12 && line.starts_with("-----END PGP ")) break;
    // Padding stands at the end of base64 data, so a five-character line that starts with "=" is
    // taken as the checksum.
    if (line.size() == 5 && line.starts_with('='))
      checksum = std::string(line.substr(1));
    else
      encoded += line;
    if (end == text.size()) break;
  }
  if (part == Part::Before) return std::nullopt;
  auto data = base64_decode(encoded);
  if (!data) return std::nullopt;
  // The checksum is optional, but one that is present must decode and match, or the whole block is
  // rejected.
  if (checksum) {
    const auto crc = base64_decode(*checksum);
    if (!crc || *crc != mail_pgp_packets::crc24_bytes(*data)) return std::nullopt;
  }
  return data;
}

}  // namespace tidewing::services
