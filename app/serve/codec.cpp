/*
 * Derives the file names a key is stored under and converts stored text to and from gzip. Encoding
 * wraps the text in uncompressed DEFLATE blocks, so it needs no compressor; decoding also takes
 * compressed blocks and runs each gzip member through Inflater, which appends to one output string
 * shared by the members. Both directions use crc32, the writer to fill the trailer and the reader
 * to check it. A decoding error travels up through Inflater as false and ends as an empty
 * optional.
 */
#include "serve/codec.hpp"

#include <array>
#include <vector>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace tidewing::app::serve {

// In Hash mode the name is the SHA-224 of secret and key in 56 hex digits: the first 2 name a
// subdirectory and the other 54 are the stem, so "ab12..." becomes ab/12... Another secret gives
// other names, and files written under the old one are no longer found. In the other modes the key
// itself is the stem.
HashedName hashed_file_name(const StoreLayout& layout, std::string_view key) {
  if (layout.mode != StatefulMode::Hash) return {layout.config_dir, std::string(key)};
  const std::string h = hex_lower(sha224_digest(layout.secret_key.expose() + std::string(key)));
  return {layout.config_dir / h.substr(0, 2), h.substr(2)};
}

// Hash mode has its own pair of extensions, so a change of mode also changes the extension looked
// for.
std::string_view config_extension(StatefulMode mode, bool yaml) {
  if (mode == StatefulMode::Hash) return yaml ? "yaml" : "text";
  return yaml ? "yml" : "cfg";
}

std::filesystem::path config_file_name(const StoreLayout& layout, std::string_view key, bool yaml) {
  const HashedName name = hashed_file_name(layout, key);
  return name.directory / (name.stem + "." + std::string(config_extension(layout.mode, yaml)));
}

// The leading dot keeps a side file apart from the configuration of the same key: outside Hash
// mode, key "home" with extension "x" gives ".home.x" beside "home.cfg".
std::filesystem::path side_file_path(const StoreLayout& layout, std::string_view key,
                                     std::string_view extension) {
  const HashedName name = hashed_file_name(layout, key);
  return name.directory / ("." + name.stem + "." + std::string(extension));
}

namespace {

// Eight tables, so that eight bytes are folded in per step ("slicing by eight").
const std::array<std::array<std::uint32_t, 256>, 8>& crc_tables() {
  // Built on the first call only; the language makes this initialization safe when several threads
  // arrive at once.
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    // t[k][n] is the effect of byte n followed by k zero bytes. Each table extends the one before
    // by a zero byte, so t[0] must be complete first.
    for (std::uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
  }();
  return tables;
}

void put_le16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

constexpr int kFastBits = 9;

// A canonical Huffman code: the number of codes of each length and the symbols in code order,
// plus a table of the codes of up to kFastBits bits by the next input bits (bit-reversed
// codes, as the stream delivers them). A code set that over-fills a length gets no table, so
// every code is then read one bit at a time as before.
struct Huffman {
  struct Fast {
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;  // 0: not in the table
  };
  std::array<std::uint16_t, 16> count{};
  std::vector<std::uint16_t> symbol;
  std::vector<Fast> fast;
};

// Each length must be at most 15, since it indexes count; 0 marks a symbol without a code. The
// callers keep to this: their lengths are fixed, come from 3 bits, or are symbols below 16.
Huffman build_huffman(const std::uint8_t* lengths, std::size_t n) {
  Huffman h;
  h.symbol.assign(n, 0);
  for (std::size_t s = 0; s < n; ++s) ++h.count[lengths[s]];
  h.count[0] = 0;
  std::array<std::uint16_t, 16> offset{};
  // offset[len] is where the symbols of that length start in h.symbol. The pass below then places
  // them by length and, within a length, by symbol value, which is the canonical order.
  for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + h.count[len];
  for (std::size_t s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  // Canonical codes: the first code of each length, in order.
  std::uint32_t code = 0;
  std::size_t index = 0;
  // Filled apart from h and moved in only at the end, so an early return leaves h.fast empty and
  // decode takes its bit-by-bit path.
  std::vector<Huffman::Fast> fast(1u << kFastBits);
  for (int len = 1; len <= 15; ++len) {
    for (int k = 0; k < h.count[len]; ++k, ++code, ++index) {
      if (code >= (1u << len)) return h;  // over-full: no table
      if (len > kFastBits) continue;
      std::uint32_t reversed = 0;
      // Codes are defined from their highest bit, but the reader holds the earliest bit lowest, so
      // the index is reversed. The 2-bit code 01 becomes binary 10, and the loop below fills
      // entries 2, 6, 10 up to 510: whatever 7 bits follow, the lookup finds the same symbol.
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      for (std::uint32_t fill = reversed; fill < (1u << kFastBits); fill += 1u << len)
        fast[fill] = {h.symbol[index], static_cast<std::uint8_t>(len)};
    }
    // The first code of the next length is the one after the last code of this length, with a zero
    // bit appended.
    code <<= 1;
  }
  h.fast = std::move(fast);
  return h;
}

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads DEFLATE data from `in` at `pos` and appends to `out`, which may already hold text; `cap`
// limits the whole of `out`, not just what this object adds. After a failed run `out` keeps what
// was decoded so far, so the caller has to discard it.
class Inflater {
 public:
  Inflater(std::string_view in, std::size_t pos, std::string& out, std::size_t cap)
      : in_(in), pos_(pos), out_(out), cap_(cap) {}

  // Decodes blocks up to the final one; false on any error.
  bool run() {
    for (;;) {
      int final_block, type;
      if (!bits(1, final_block) || !bits(2, type)) return false;
      bool ok = false;
      if (type == 0) {
        ok = stored();
      } else if (type == 1) {
        ok = fixed();
      } else if (type == 2) {
        ok = dynamic();
      }
      if (!ok) return false;
      if (final_block) return true;
    }
  }
  // The byte after the DEFLATE data (whole bytes read ahead do not count).
  std::size_t end() const { return pos_ - static_cast<std::size_t>(count_ / 8); }

 private:
  // Takes the lowest bits first and reads further bytes only as needed. A need of 0 gives value 0
  // without touching the input, which the length and distance codes without extra bits rely on. On
  // false, value is not set.
  bool bits(int need, int& value) {
    while (count_ < need) {
      if (pos_ >= in_.size()) return false;
      buffer_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << count_;
      count_ += 8;
    }
    value = static_cast<int>(buffer_ & ((1u << need) - 1));
    buffer_ >>= need;
    count_ -= need;
    return true;
  }

  bool stored() {
    // To the byte boundary; whole bytes read ahead go back to the input.
    pos_ -= static_cast<std::size_t>(count_ / 8);
    // The bits still left, fewer than eight, are padding before the byte boundary and are dropped.
    buffer_ = 0;
    count_ = 0;
    if (in_.size() - pos_ < 4) return false;
    auto byte = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(in_[i]));
    };
    const unsigned len = byte(pos_) | (byte(pos_ + 1) << 8);
    const unsigned nlen = byte(pos_ + 2) | (byte(pos_ + 3) << 8);
    pos_ += 4;
    // The length is stored twice, the second time with its bits inverted; a mismatch means the
    // data is damaged or out of step.
    if (len != (~nlen & 0xFFFF)) return false;
    if (in_.size() - pos_ < len) return false;
    if (out_.size() + len > cap_) return false;
    out_.append(in_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // One symbol: from the table when the next bits hold a short code, else one bit at a
  // time; none within 15 bits fails.
  bool decode(const Huffman& h, int& symbol) {
    if (!h.fast.empty()) {
      while (count_ < kFastBits && pos_ < in_.size()) {
        buffer_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << count_;
        count_ += 8;
      }
      // Near the end of the input fewer than 9 bits may be left although a short code is still
      // there; the loop below then reads it bit by bit. It also serves codes longer than 9 bits,
      // whose table entry has length 0.
      if (count_ >= kFastBits) {
        const Huffman::Fast f = h.fast[buffer_ & ((1u << kFastBits) - 1)];
        if (f.length != 0) {
          buffer_ >>= f.length;
          count_ -= f.length;
          symbol = f.symbol;
          return true;
        }
      }
    }
    // `first` is the first code of the current length and `index` the position of its symbol. With
    // the fixed codes, 'A' is the 8-bit code 113: the 24 codes of 7 bits do not match, so index is
    // 24 and first is 48, and symbol 24 + (113 - 48) = 89 of the ordered list is 65.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      int bit;
      if (!bits(1, bit)) return false;
      code |= bit;
      const int n = h.count[len];
      if (code - n < first) {
        symbol = h.symbol[static_cast<std::size_t>(index + (code - first))];
        return true;
      }
      index += n;
      first += n;
      first <<= 1;
      code <<= 1;
    }
    return false;
  }

  bool codes(const Huffman& lit, const Huffman& dist) {
    for (;;) {
      int symbol;
      if (!decode(lit, symbol)) return false;
      if (symbol < 256) {
        if (out_.size() >= cap_) return false;
        out_ += static_cast<char>(symbol);
        continue;
      }
      if (symbol == 256) return true;
      symbol -= 257;
      // Guards the tables, which have 29 entries. Symbol 265, for example, is entry 8: base 11
      // with one extra bit, so a length of 11 or 12.
      if (symbol >= 29) return false;
      int extra;
      if (!bits(kLengthExtra[symbol], extra)) return false;
      const std::size_t length = kLengthBase[symbol] + static_cast<std::size_t>(extra);
      int d;
      if (!decode(dist, d) || d >= 30) return false;
      if (!bits(kDistExtra[d], extra)) return false;
      const std::size_t distance = kDistBase[d] + static_cast<std::size_t>(extra);
      // A copy cannot begin before the first byte of the output.
      if (distance > out_.size()) return false;
      if (out_.size() + length > cap_) return false;
      // Byte by byte, so that an overlapping copy repeats the pattern.
      const std::size_t at = out_.size();
      // The resize may move the buffer, so the data pointer is taken only afterwards.
      out_.resize(at + length);
      char* data = out_.data();
      for (std::size_t i = 0; i < length; ++i) data[at + i] = data[at - distance + i];
    }
  }

  bool fixed() {
    // Symbols 286 and 287 get lengths because the other codes depend on their being counted, but
    // codes() rejects them when they occur.
    std::uint8_t lengths[288 + 30];
    for (int s = 0; s < 144; ++s) lengths[s] = 8;
    for (int s = 144; s < 256; ++s) lengths[s] = 9;
    for (int s = 256; s < 280; ++s) lengths[s] = 7;
    for (int s = 280; s < 288; ++s) lengths[s] = 8;
    for (int s = 0; s < 30; ++s) lengths[288 + s] = 5;
    return codes(build_huffman(lengths, 288), build_huffman(lengths + 288, 30));
  }

  bool dynamic() {
    int hlit, hdist, hclen;
    if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    // Holds the largest case exactly: 31 + 257 literal and length codes plus 31 + 1 distance codes
    // make 320. It first serves for the 19 code lengths and is cleared before reuse.
    std::uint8_t lengths[320] = {};
    for (int i = 0; i < hclen; ++i) {
      int v;
      if (!bits(3, v)) return false;
      lengths[kOrder[i]] = static_cast<std::uint8_t>(v);
    }
    const Huffman code_lengths = build_huffman(lengths, 19);
    const int total = hlit + hdist;
    std::fill(std::begin(lengths), std::end(lengths), 0);
    for (int i = 0; i < total;) {
      int symbol;
      if (!decode(code_lengths, symbol)) return false;
      if (symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      int repeat, value = 0;
      if (symbol == 16) {
        // Symbol 16 repeats the previous length, so it cannot come first.
        if (i == 0) return false;
        value = lengths[i - 1];
        if (!bits(2, repeat)) return false;
        repeat += 3;
      } else if (symbol == 17) {
        if (!bits(3, repeat)) return false;
        repeat += 3;
      } else {
        if (!bits(7, repeat)) return false;
        repeat += 11;
      }
      // Both sets of lengths form one sequence, so a repeat may run from the first into the
      // second, but not past the total.
      if (i + repeat > total) return false;
      while (repeat-- > 0) lengths[i++] = static_cast<std::uint8_t>(value);
    }
    return codes(build_huffman(lengths, static_cast<std::size_t>(hlit)),
                 build_huffman(lengths + hlit, static_cast<std::size_t>(hdist)));
  }

  std::string_view in_;
  std::size_t pos_;
  std::string& out_;
  std::size_t cap_;
  // Bits read from the input but not yet used, the next one lowest; count_ says how many are
  // valid.
  std::uint32_t buffer_ = 0;
  int count_ = 0;
};

std::uint32_t le32(std::string_view in, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i]));
  };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

}  // namespace

// The inversions at both ends cancel out between calls, so passing the result of one piece as
// `crc` with the next piece gives the checksum of the two joined.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& t = crc_tables();
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // The running checksum is mixed into the first four bytes only. The first byte has seven more
  // after it in this step and so uses t[7], the last uses t[0].
  while (n >= 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    const std::uint32_t hi = std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8 |
                             std::uint32_t{p[6]} << 16 | std::uint32_t{p[7]} << 24;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string encode_stored_config(std::string_view text) {
  // The explicit length is needed because the header contains zero bytes, at which a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  // A stored block holds at most 65535 bytes: 70000 bytes become a block of 65535 marked 0 and a
  // last one of 4465 marked 1. The body runs at least once, so empty text still gets the final
  // block a reader needs.
  do {
    const std::size_t run = std::min<std::size_t>(65535, text.size() - at);
    const bool last = at + run == text.size();
    out += static_cast<char>(last ? 1 : 0);
    put_le16(out, static_cast<std::uint32_t>(run));
    put_le16(out, static_cast<std::uint32_t>(~run & 0xFFFF));
    out.append(text.substr(at, run));
    at += run;
  } while (at < text.size());
  put_le32(out, crc32(text));
  put_le32(out, static_cast<std::uint32_t>(text.size()));
  return out;
}

std::optional<std::string> decode_stored_config(std::string_view in) {
  std::string out;
  std::size_t pos = 0;
  // Members may follow one another and their texts are joined. Empty input has no member and gives
  // an empty string, not a failure.
  while (pos < in.size()) {
    if (in.size() - pos < 10) return std::nullopt;
    if (in[pos] != '\x1f' || in[pos + 1] != '\x8b' || in[pos + 2] != '\x08') return std::nullopt;
    const auto flags = static_cast<unsigned char>(in[pos + 3]);
    pos += 10;
    if (flags & 4) {
      if (in.size() - pos < 2) return std::nullopt;
      const std::size_t xlen =
          static_cast<unsigned char>(in[pos]) |
          (static_cast<std::size_t>(static_cast<unsigned char>(in[pos + 1])) << 8);
      pos += 2;
      if (in.size() - pos < xlen) return std::nullopt;
      pos += xlen;
    }
    // The optional name and the comment each end with a zero byte and come in this order, after
    // the extra field and before the 2-byte header checksum, which is skipped without being
    // compared.
    for (unsigned field : {8u, 16u}) {
      if (!(flags & field)) continue;
      const auto zero = in.find('\0', pos);
      if (zero == std::string_view::npos) return std::nullopt;
      pos = zero + 1;
    }
    if (flags & 2) {
      if (in.size() - pos < 2) return std::nullopt;
      pos += 2;
    }
    const std::size_t start = out.size();
    Inflater inflater(in, pos, out, kMaxStoredText);
    if (!inflater.run()) return std::nullopt;
    pos = inflater.end();
    if (in.size() - pos < 8) return std::nullopt;
    // Taken only after inflating, since growing `out` could leave an earlier view dangling. The
    // trailer covers this member alone, hence the start offset.
    const std::string_view member = std::string_view(out).substr(start);
    if (le32(in, pos) != crc32(member)) return std::nullopt;
    if (le32(in, pos + 4) != static_cast<std::uint32_t>(member.size())) return std::nullopt;
    pos += 8;
  }
  // Checked on the joined text, so a character split between two members is still accepted.
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace tidewing::app::serve
