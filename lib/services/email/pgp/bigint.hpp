// Unsigned integers of any size as big-endian byte strings, for the RSA arithmetic of
// OpenPGP: the schoolbook product on 64-bit limbs, reduction by shifting and subtracting one
// bit at a time, and exponentiation by squaring from the exponent's top bit. Their time
// depends on the values, so they serve public values only (the RSA encryption to a recipient);
// secret ones go through OpenSSL's constant-time big numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing::services {

// The number of significant bits (0 for zero or empty).
std::size_t be_bit_length(std::string_view value);
// value - 1, borrowing through trailing zero bytes; zero stays zero. Same length.
std::string be_decrement(std::string_view value);
// base^exponent mod modulus, written in as many bytes as the modulus; none for a zero modulus.
std::optional<std::string> be_mod_pow(std::string_view base, std::string_view exponent,
                                      std::string_view modulus);

}  // namespace tidewing::services
