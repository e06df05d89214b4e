// Stored-file names and the stored-configuration codec: SHA-224 vectors through the naming,
// paths predicted by sha224sum, zcat reading what we write, and our reader on what gzip, pigz
// and Python write, and on broken streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "serve/codec.hpp"
#include "shell.hpp"

namespace tidewing::app::serve {
namespace codec_test {

using test::command_output;

std::string full_hash(const StoreLayout& layout, std::string_view key) {
  const HashedName n = hashed_file_name(layout, key);
  return n.directory.filename().string() + n.stem;
}

TEST(Codec, Sha224VectorsThroughTheNames) {
  const StoreLayout empty_salt{"cfg", Secret(""), StatefulMode::Hash};
  EXPECT_EQ(full_hash(empty_salt, "abc"),
            "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(full_hash(empty_salt, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525");
  EXPECT_EQ(full_hash(empty_salt, std::string(1000000, 'a')),
            "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67");
}

TEST(Codec, NamesInBothLayouts) {
  for (std::string salt : {std::string(kDefaultSecretKey), std::string("other$salt")}) {
    const StoreLayout layout{"cfg", Secret(salt), StatefulMode::Hash};
    for (std::string key : {"Abc", "abc", "team_1"}) {
      const std::string sum =
          command_output("SALT='" + salt + "' KEY='" + key +
                         "'; printf '%s%s' \"$SALT\" \"$KEY\" | sha224sum | cut -c1-56");
      ASSERT_GE(sum.size(), 56u);
      EXPECT_EQ(config_file_name(layout, key, false),
                std::filesystem::path("cfg") / sum.substr(0, 2) / (sum.substr(2, 54) + ".text"));
      EXPECT_EQ(
          side_file_path(layout, key, "lock"),
          std::filesystem::path("cfg") / sum.substr(0, 2) / ("." + sum.substr(2, 54) + ".lock"));
    }
    EXPECT_NE(config_file_name(layout, "Abc", true), config_file_name(layout, "abc", true));
  }
  const StoreLayout simple{"cfg", Secret("x"), StatefulMode::Simple};
  EXPECT_EQ(config_file_name(simple, "team_1", false), std::filesystem::path("cfg/team_1.cfg"));
  EXPECT_EQ(config_file_name(simple, "team_1", true), std::filesystem::path("cfg/team_1.yml"));
  EXPECT_EQ(side_file_path(simple, "team_1", "lock"), std::filesystem::path("cfg/.team_1.lock"));
}

TEST(Codec, WrittenStreamsReadByZcat) {
  EXPECT_EQ(encode_stored_config(""),
            std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x01\0\0\xff\xff\0\0\0\0\0\0\0\0", 23));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{200000}}) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    const std::string bytes = encode_stored_config(text);
    const std::size_t blocks = size == 0 ? 1 : (size + 65534) / 65535;
    EXPECT_EQ(bytes.size(), size + 5 * blocks + 18) << size;
    if (size == 65535) {
      EXPECT_EQ(bytes[10], '\x01');
    }
    if (size == 65536) {
      EXPECT_EQ(bytes[10], '\x00');
      EXPECT_EQ(bytes[10 + 5 + 65535], '\x01');
    }
    EXPECT_EQ(command_output("zcat", bytes), text) << size;
    EXPECT_EQ(decode_stored_config(bytes), text) << size;
  }
}

TEST(Codec, ReadsWhatOtherWritersMake) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "json://host/path?line=" + std::to_string(i % 97) + "\n";
  text += "caf\xc3\xa9\n";
  struct Row {
    std::string name, command;
  } rows[] = {
      {"gzip -1", "gzip -1 -c"},
      {"gzip -9", "gzip -9 -c"},
      {"gzip -N", "cat > \"$TMPDIR_T/name.cfg\" && gzip -N -c \"$TMPDIR_T/name.cfg\""},
      {"python members with FEXTRA, FCOMMENT, FHCRC",
       "/usr/bin/python3 -c \"import sys,zlib,struct\n"
       "d=sys.stdin.buffer.read(); h=len(d)//2\n"
       "def m(part, flags):\n"
       "  c=zlib.compressobj(6, zlib.DEFLATED, -15); body=c.compress(part)+c.flush()\n"
       "  hd=b'\\x1f\\x8b\\x08'+bytes([flags])+b'\\0\\0\\0\\0\\0\\xff'\n"
       "  if flags&4: hd+=struct.pack('<H',3)+b'xyz'\n"
       "  if flags&16: hd+=b'a comment\\0'\n"
       "  if flags&2: hd+=struct.pack('<H', zlib.crc32(hd)&0xffff)\n"
       "  return hd+body+struct.pack('<II', zlib.crc32(part), len(part))\n"
       "sys.stdout.buffer.write(m(d[:h],4|16|2)+m(d[h:],0))\""},
      {"two gzip members",
       "cat > \"$TMPDIR_T/two\" && (head -c 1000 \"$TMPDIR_T/two\" | gzip -c; "
       "tail -c +1001 \"$TMPDIR_T/two\" | gzip -c)"},
      {"pigz", "pigz -c"},
  };
  const std::string env = "TMPDIR_T='" + ::testing::TempDir() + "'; ";
  for (const auto& row : rows) {
    if (row.name == "pigz" && command_output("command -v pigz").empty()) {
      ADD_FAILURE() << "pigz is not installed";
      continue;
    }
    const std::string bytes = command_output(env + row.command, text);
    ASSERT_FALSE(bytes.empty()) << row.name;
    EXPECT_EQ(decode_stored_config(bytes), text) << row.name;
  }
}

TEST(Codec, RefusesBrokenStreams) {
  const std::string good = command_output("gzip -9 -c", std::string(5000, 'q'));
  ASSERT_TRUE(decode_stored_config(good));
  auto flipped = [&](std::size_t from_end) {
    std::string b = good;
    b[b.size() - from_end] ^= 1;
    return b;
  };
  // A stream of a single repeated byte that expands past 16 MiB.
  const std::string bomb = command_output("head -c 16777217 /dev/zero | gzip -9 -c");
  const std::string exact = command_output("head -c 16777216 /dev/zero | gzip -9 -c");
  struct Row {
    std::string name, bytes;
  } rows[] = {
      {"flipped CRC byte", flipped(8)},
      {"wrong size", flipped(4)},
      {"trailing bytes", good + "x"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"plain text", "json://host/"},
      {"not UTF-8", encode_stored_config("\xff\xfe")},
      {"past 16 MiB", bomb},
      {"block type 3", std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x07", 11)},
  };
  for (const auto& row : rows) EXPECT_FALSE(decode_stored_config(row.bytes)) << row.name;
  EXPECT_EQ(decode_stored_config(exact).value_or("").size(), 16777216u);
  EXPECT_EQ(decode_stored_config(""), "");
}

TEST(Codec, Crc32) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

}  // namespace codec_test
}  // namespace tidewing::app::serve

namespace tidewing::app::serve {
namespace codec_test {

// Many streams made by zlib (levels 1 to 9, fixed and default strategies, small and large
// texts of varied redundancy) read back to the same text.
TEST(Codec, AgreesWithZlibOnVariedStreams) {
  const std::string dir = ::testing::TempDir() + "/codec_zlib_" + std::to_string(::getpid());
  const std::string out = test::command_output(
      "mkdir -p " + dir +
      " && /usr/bin/python3 -c \"\nimport random, zlib, sys\nrandom.seed(7)\n"
      "for i in range(60):\n"
      "  n = random.choice([0, 1, 10, 300, 5000, 70000])\n"
      "  alphabet = random.choice(['ab', 'abcdefgh', 'json://host/path?x=1 \\n', ''.join(map(chr, "
      "range(32, 127)))])\n"
      "  text = ''.join(random.choice(alphabet) for _ in range(n)).encode()\n"
      "  strategy = random.choice([zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY, "
      "zlib.Z_RLE])\n"
      "  c = zlib.compressobj(random.randint(1, 9), zlib.DEFLATED, 31, 8, strategy)\n"
      "  open(sys.argv[1] + '/%d.gz' % i, 'wb').write(c.compress(text) + c.flush())\n"
      "  open(sys.argv[1] + '/%d.txt' % i, 'wb').write(text)\n"
      "print('ok')\" " +
      dir);
  ASSERT_EQ(out, "ok\n");
  for (int i = 0; i < 60; ++i) {
    const std::string gz = test::command_output("cat " + dir + "/" + std::to_string(i) + ".gz");
    const std::string text = test::command_output("cat " + dir + "/" + std::to_string(i) + ".txt");
    EXPECT_EQ(decode_stored_config(gz), text) << i;
  }
  test::command_output("rm -rf " + dir);
}

}  // namespace codec_test
}  // namespace tidewing::app::serve
