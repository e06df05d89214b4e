/*
 * Does unsigned arithmetic of any size on big-endian byte strings: bit length, decrement,
 * remainder and modular power. The public functions convert their input to 64-bit limbs with
 * from_be, calculate there, and return through to_be at the modulus's byte length, leading zeros
 * included. Modular power keeps its numbers small by reducing after each multiplication, with one
 * Reducer serving the whole calculation.
 */
#include "services/mail/pgp/bigint.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tidewing::services {

namespace {

using Limbs = std::vector<std::uint64_t>;  // least significant limb first

// The last byte is bit 0. Nine bytes make two limbs, with the first byte at bit 64, the bottom of
// limb 1. Empty input gives no limbs.
Limbs from_be(std::string_view bytes) {
  Limbs out((bytes.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t bit = 8 * (bytes.size() - 1 - i);
    out[bit / 64] |= std::uint64_t(static_cast<std::uint8_t>(bytes[i])) << (bit % 64);
  }
  return out;
}

// Pads with zeros in front when size is larger than the value; higher bytes would be dropped if it
// were smaller, so callers pass a size the result fits.
std::string to_be(const Limbs& value, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t bit = 8 * (size - 1 - i);
    if (bit / 64 < value.size()) out[i] = static_cast<char>((value[bit / 64] >> (bit % 64)) & 0xFF);
  }
  return out;
}

// Zero limbs are skipped, also because __builtin_clzll is undefined for 0. Limbs {0, 5} give 64 +
// 3 = 67.
std::size_t bit_length(const Limbs& value) {
  for (std::size_t i = value.size(); i-- > 0;)
    if (value[i]) return 64 * i + (64 - static_cast<std::size_t>(__builtin_clzll(value[i])));
  return 0;
}

// The bit must lie within the stored limbs; there is no bounds check.
bool test_bit(const Limbs& value, std::size_t bit) { return (value[bit / 64] >> (bit % 64)) & 1; }

// The remainder of `value` by `modulus` (nonzero), one bit at a time from the top: the running
// remainder is doubled, takes the next bit, and loses the modulus when it reaches it.
class Reducer {
 public:
  explicit Reducer(const Limbs& modulus)
      : n_(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(
                                                    (bit_length(modulus) + 63) / 64)) {
    n_.push_back(0);  // room for the doubled remainder
    modulus_bits_ = bit_length(n_);
  }

  Limbs reduce(const Limbs& value) const {
    Limbs r(n_.size(), 0);
    const std::size_t size = r.size();
    // The top bits of the value that stay below the modulus need no subtraction: they start
    // the remainder at once.
    std::size_t bit = bit_length(value);
    // A number one bit shorter than the modulus is below it. For 100 mod 13, the top three bits of
    // 1100100 start the remainder at 6, and the other four bits take it through 12, 12 and 11 to
    // 9.
    const std::size_t head = std::min(bit, modulus_bits_ - 1);
    bit -= head;
    for (std::size_t i = 0; i < head; ++i)
      if (test_bit(value, bit + i)) r[i / 64] |= std::uint64_t(1) << (i % 64);
    while (bit-- > 0) {
      std::uint64_t carry = test_bit(value, bit);
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t next = r[i] >> 63;
        r[i] = (r[i] << 1) | carry;
        carry = next;
      }
      // One subtraction is enough: a remainder below n becomes at most 2n - 1 after doubling and
      // adding a bit.
      if (!less_than_modulus(r)) subtract_modulus(r);
    }
    // The remainder is below the modulus again, so the spare limb is zero.
    r.pop_back();
    return r;
  }

  std::size_t limbs() const { return n_.size() - 1; }

 private:
  bool less_than_modulus(const Limbs& r) const {
    for (std::size_t i = r.size(); i-- > 0;)
      if (r[i] != n_[i]) return r[i] < n_[i];
    return false;
  }
  void subtract_modulus(Limbs& r) const {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const unsigned __int128 d = static_cast<unsigned __int128>(r[i]) - n_[i] - borrow;
      r[i] = static_cast<std::uint64_t>(d);
      // A negative difference wraps in 128 bits and sets the upper half, which signals the borrow.
      borrow = static_cast<std::uint64_t>(d >> 64) ? 1 : 0;
    }
  }

  Limbs n_;
  std::size_t modulus_bits_ = 0;
};

Limbs multiply(const Limbs& a, const Limbs& b) {
  Limbs out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i]) continue;
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // The sum cannot overflow: the largest product plus two full limbs is exactly 2^128 - 1.
      const unsigned __int128 t =
          static_cast<unsigned __int128>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    // Earlier rows have not reached this limb, so it is assigned, not added to.
    out[i + b.size()] = carry;
  }
  return out;
}

}  // namespace

std::size_t be_bit_length(std::string_view value) { return bit_length(from_be(value)); }

// Borrows leftwards through zero bytes and keeps the length: 01 00 becomes 00 FF.
std::string be_decrement(std::string_view value) {
  std::string out(value);
  for (std::size_t i = out.size(); i-- > 0;) {
    if (out[i] != '\0') {
      out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) - 1);
      return out;
    }
    out[i] = static_cast<char>(0xFF);
  }
  return std::string(value);  // zero stays zero
}

// The result is as long as the modulus given, and a zero or empty modulus gives none.
std::optional<std::string> be_mod(std::string_view value, std::string_view modulus) {
  const Limbs n = from_be(modulus);
  if (bit_length(n) == 0) return std::nullopt;
  return to_be(Reducer(n).reduce(from_be(value)), modulus.size());
}

// Square and multiply from the exponent's top bit. For exponent 5, binary 101, the result starts
// as the base, is squared, then squared and multiplied by the base.
std::optional<std::string> be_mod_pow(std::string_view base, std::string_view exponent,
                                      std::string_view modulus) {
  const Limbs n = from_be(modulus);
  if (bit_length(n) == 0) return std::nullopt;
  const Reducer reducer(n);
  const Limbs block = reducer.reduce(from_be(base));
  const Limbs e = from_be(exponent);
  Limbs result(reducer.limbs(), 0);
  result[0] = 1;
  // Covers exponent 0, where the loop does not run: the answer is 1, except that modulo 1 it is 0.
  if (reducer.limbs() == 1 && n[0] == 1) result[0] = 0;
  bool started = false;
  for (std::size_t bit = bit_length(e); bit-- > 0;) {
    if (started) result = reducer.reduce(multiply(result, result));
    if (test_bit(e, bit)) {
      result = started ? reducer.reduce(multiply(result, block)) : block;
      started = true;
    }
  }
  return to_be(result, modulus.size());
}

}  // namespace tidewing::services
