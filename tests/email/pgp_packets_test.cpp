// OpenPGP packets and armor: the header and MPI edge cases, CRC-24, and armor that gpg reads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "services/email/pgp/packets.hpp"
#include "support/peers.hpp"

namespace pgp_packets_test {

namespace tw = tidewing;
using namespace tw::services;

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error. Zero octets
// survive here, where a string built from a literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace

TEST(PgpPackets, HeaderLengths) {
  struct Row {
    std::string header;
    std::size_t body;                                   // the body bytes that follow
    std::optional<std::pair<int, std::size_t>> parsed;  // (tag, length)
  };
  // The first octet picks the format. 0xC2 is new format, tag 2: after it 0xC0 0x00 means (192 -
  // 192) * 256 + 0 + 192 = 192, 0xFF brings a four-octet length, and 0xE0 announces a partial
  // body, which must be refused. 0x99 is old format, binary 10 0110 01: tag 6 with a two-octet
  // length.
  const Row rows[] = {
      {bytes({0xC2, 0xC0, 0x00}), 192, std::pair{2, std::size_t{192}}},
      {bytes({0xC2, 0xFF, 0x00, 0x00, 0x01, 0x00}), 256, std::pair{2, std::size_t{256}}},
      {bytes({0xC2, 0xE0}), 10, std::nullopt},
      {bytes({0x99, 0x00, 0x0D}), 13, std::pair{6, std::size_t{13}}},
      {bytes({0x88, 0x05}), 5, std::pair{2, std::size_t{5}}},
      {bytes({0x8B}), 5, std::nullopt},         // indeterminate length
      {bytes({0xC2, 0x10}), 10, std::nullopt},  // shorter than announced
      {bytes({0x42, 0x01}), 1, std::nullopt},   // bit 7 clear
      {"", 0, std::nullopt},
  };
  for (const auto& row : rows) {
    // The tail shows that parsing stops at the announced length. It cannot fill the gap in the
    // short row: 10 + 4 = 14 octets, under the 16 that 0x10 announces.
    const std::string input = row.header + std::string(row.body, 'x') + "rest";
    const auto packet = parse_pgp_packet_header(input);
    ASSERT_EQ(packet.has_value(), row.parsed.has_value()) << testing::PrintToString(row.header);
    if (!packet) continue;
    EXPECT_EQ(packet->tag, row.parsed->first);
    EXPECT_EQ(packet->body.size(), row.parsed->second);
    EXPECT_EQ(packet->rest, "rest");
  }
  // Sizes on both sides of each change of length form: 191 is the last for one octet, and 8383 the
  // last for two, as (0xDF - 192) * 256 + 0xFF + 192 = 8383.
  const std::pair<std::size_t, std::string> written[] = {
      {191, bytes({0xC2, 191})},
      {192, bytes({0xC2, 0xC0, 0x00})},
      {8383, bytes({0xC2, 0xDF, 0xFF})},
      {8384, bytes({0xC2, 0xFF, 0x00, 0x00, 0x20, 0xC0})}};
  for (const auto& [size, header] : written) {
    const std::string packet = write_pgp_packet(2, std::string(size, 'b'));
    EXPECT_EQ(packet.substr(0, header.size()), header) << size;
    const auto back = parse_pgp_packet_header(packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body.size(), size);
  }
}

TEST(PgpPackets, MpiCrcNamesAndChecksums) {
  std::string mpi;
  // Leading zero octets are dropped before the bit count is taken, so one octet with a count of 1
  // remains.
  write_pgp_mpi(mpi, bytes({0, 0, 1}));
  EXPECT_EQ(mpi, bytes({0, 1, 1}));
  mpi.clear();
  // The top octet 0x40 has 7 significant bits, so the count is 7 + 32 * 8 = 263; counting whole
  // octets would give 264.
  write_pgp_mpi(mpi, "\x40" + std::string(32, '\x11'));
  EXPECT_EQ(mpi.substr(0, 2), bytes({0x01, 0x07}));  // 263 bits
  mpi.clear();
  write_pgp_mpi(mpi, bytes({0, 0}));
  EXPECT_EQ(mpi, bytes({0, 0}));
  EXPECT_EQ(crc24(""), 0xB704CEu);
  EXPECT_EQ(pgp_algorithm_name(25), "X25519");
  EXPECT_EQ(pgp_algorithm_name(28), "algorithm 28");
  EXPECT_EQ(pgp_algorithm_name(2), "RSA");

  // The checksum adds up the MPI with its bit count, 0x00 + 0x09 + 0x01 + 0x02 = 12, and leaves
  // out the public part.
  const std::string secret = pgp_secret_key_body("PUB", bytes({0x01, 0x02}));
  // MPI 00 09 01 02, checksum 0x000C.
  EXPECT_EQ(secret, "PUB" + bytes({0x00, 0x00, 0x09, 0x01, 0x02, 0x00, 0x0C}));
}

TEST(PgpPackets, KeyEntriesBeforeAnyPrimaryKey) {
  // A subkey with no primary key ahead of it, then a subkey revocation: one that names an
  // issuer was not made by the (absent) primary key, one that names none counts.
  const std::string subkey =
      write_pgp_packet(pgp_tag::kPublicSubkey, bytes({4, 0x6B, 0x24, 0x9B, 0x66, 22}));
  // Builds a version 4 signature of type 0x28, a subkey revocation. The high octet of the hashed
  // length is fixed at 0, so the hashed area must stay under 256 octets.
  const auto revocation = [](const std::string& hashed) {
    return write_pgp_packet(pgp_tag::kSignature,
                            bytes({4, 0x28, 22, 8, 0, static_cast<int>(hashed.size())}) + hashed +
                                bytes({0, 0, 0x12, 0x34}));
  };
  struct Row {
    std::string hashed;
    PgpKeyState state;
  };
  // A subpacket's length counts its type octet: 9 is type 16 plus 8 ID octets, 22 is type 33, the
  // version 4 and 20 fingerprint octets.
  const Row rows[] = {
      {bytes({9, 16}) + std::string(8, '\x11'), PgpKeyState::Usable},       // issuer key ID
      {bytes({22, 33, 4}) + std::string(20, '\x11'), PgpKeyState::Usable},  // issuer fingerprint
      {"", PgpKeyState::Revoked},
  };
  for (const Row& row : rows) {
    const auto entries = read_pgp_key_entries(subkey + revocation(row.hashed), false, 1700000000);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_TRUE((*entries)[0].subkey);
    EXPECT_EQ((*entries)[0].state, row.state) << row.hashed.size();
  }
}

TEST(PgpArmor, WriteReadAndRefuse) {
  const std::string empty = armor_pgp_block("MESSAGE", "");
  // twTO is base64 for B7 04 CE, the CRC-24 of no data.
  EXPECT_NE(empty.find("\r\n=twTO\r\n"), std::string::npos);
  const std::string block = armor_pgp_block("PUBLIC KEY BLOCK", std::string(48, '\x07'));
  EXPECT_EQ(block.find("-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\n"), 0u);
  const std::size_t first = block.find("\r\n\r\n") + 4;
  EXPECT_EQ(block.find("\r\n", first) - first, 64u);  // one line of 64 characters
  EXPECT_EQ(read_pgp_armor(block), std::string(48, '\x07'));
  // These 18 octets divide by 3, so the base64 has no padding and the first '=' in the block opens
  // the checksum. The corruption below relies on that.
  const std::string data = "some key bytes \x01\x02\x03";
  const std::string armored = armor_pgp_block("PRIVATE KEY BLOCK", data);
  EXPECT_EQ(read_pgp_armor("junk before\n" + armored + "junk after"), data);
  std::string headers = armored;
  headers.insert(headers.find("\r\n") + 2, "Comment: made by a test\r\nVersion: 1\r\n");
  EXPECT_EQ(read_pgp_armor(headers), data);
  std::string broken = armored;
  broken[broken.find('=') + 1] = broken[broken.find('=') + 1] == 'A' ? 'B' : 'A';
  EXPECT_EQ(read_pgp_armor(broken), std::nullopt);
  EXPECT_EQ(read_pgp_armor("no armor here"), std::nullopt);
}

TEST(PgpArmor, GpgDearmorsOurBlocks) {
  NEED_PEER("gpg");
  tw::test::TempDir dir;
  // 1000 leaves 1 when divided by 3, so gpg also gets to read "==" padding, which the 48 and 18
  // octet blocks lack.
  const std::string data(1000, '\x5a');
  tw::test::write_file(dir.file("block.asc"), armor_pgp_block("MESSAGE", data));
  const std::string command = "gpg --batch --homedir '" + dir.path + "' --dearmor --output '" +
                              dir.file("out.bin") + "' '" + dir.file("block.asc") + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(tw::test::read_file(dir.file("out.bin")), data);
}

}  // namespace pgp_packets_test
