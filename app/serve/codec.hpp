// Where the server keeps a key's files and how a stored configuration is written in `hash`
// layout: a gzip stream of stored DEFLATE blocks, read back by a full gzip/DEFLATE decoder of
// our own (several members, stored, fixed and dynamic blocks, 16 MiB of output at most).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "serve/settings.hpp"

namespace tidewing::app::serve {

// What the naming reads of the store.
struct StoreLayout {
  std::filesystem::path config_dir;
  Secret secret_key;
  StatefulMode mode = StatefulMode::Hash;
};

struct HashedName {
  std::filesystem::path directory;
  std::string stem;
};

// Hash layout: the configuration directory and the first 2 of the 56 hexadecimal digits of
// SHA-224(secret key + key), the other 54 as stem. Simple layout: the directory, the key.
HashedName hashed_file_name(const StoreLayout& layout, std::string_view key);
// The stem with "text"/"yaml" (hash) or "cfg"/"yml" (simple).
std::filesystem::path config_file_name(const StoreLayout& layout, std::string_view key, bool yaml);
// "." + stem + "." + extension ("lock" or "created"), beside the configuration file.
std::filesystem::path side_file_path(const StoreLayout& layout, std::string_view key,
                                     std::string_view extension);
std::string_view config_extension(StatefulMode mode, bool yaml);

// The CRC-32 of gzip (reflected polynomial EDB88320).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

inline constexpr std::size_t kMaxStoredText = 16 * 1024 * 1024;

// The length of what encode_stored_config writes for a text of `size` bytes: the header, a
// stored block of at most 65,535 bytes with its 5-byte head per piece, the trailer.
constexpr std::uint64_t stored_config_size(std::uint64_t size) {
  const std::uint64_t blocks = size == 0 ? 1 : (size + 65534) / 65535;
  return 10 + 5 * blocks + size + 8;
}
// The largest configuration file read in hash mode: the store writes none larger, since it
// saves no text longer than the decoder gives back.
inline constexpr std::uint64_t kMaxStoredFile = stored_config_size(kMaxStoredText);

std::string encode_stored_config(std::string_view text);
// The text of one or more gzip members, or none when the bytes are not such a stream, expand
// past 16 MiB, fail a member's CRC-32 or size, or are not UTF-8.
std::optional<std::string> decode_stored_config(std::string_view bytes);

}  // namespace tidewing::app::serve
