/*
 * Byte strings are converted to vectors of 64-bit limbs for the arithmetic and back at the end.
 * be_mod_pow builds one Reducer for the modulus, brings the base below it, then walks the exponent
 * with multiply and reduce in turn, so a product never grows past twice the modulus's limbs. Limb
 * vectors may have zero limbs at the top, so the Reducer takes its sizes from bit_length and not
 * from the vector's length.
 */
#include "services/email/pgp/bigint.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tidewing::services {

namespace mail_pgp_bigint {

using Limbs = std::vector<std::uint64_t>;  // least significant limb first

// Rounds up to whole limbs: 9 bytes give 2, and byte 0, at bit 64, becomes the lowest byte of limb
// 1. Leading zero bytes remain as zero high bits, and empty input gives no limbs.
Limbs from_be(std::string_view bytes) {
  Limbs out((bytes.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t bit = 8 * (bytes.size() - 1 - i);
    out[bit / 64] |= std::uint64_t(static_cast<std::uint8_t>(bytes[i])) << (bit % 64);
  }
  return out;
}

std::string to_be(const Limbs& value, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t bit = 8 * (size - 1 - i);
    if (bit / 64 < value.size()) out[i] = static_cast<char>((value[bit / 64] >> (bit % 64)) & 0xFF);
  }
  return out;
}

std::size_t bit_length(const Limbs& value) {
  for (std::size_t i = value.size(); i-- > 0;)
    if (value[i]) return 64 * i + (64 - static_cast<std::size_t>(__builtin_clzll(value[i])));
  return 0;
}

// There is no bounds check: `bit` must lie below 64 times the limb count, as it does when counting
// down from bit_length.
bool test_bit(const Limbs& value, std::size_t bit) { return (value[bit / 64] >> (bit % 64)) & 1; }

// The remainder of `value` by `modulus` (nonzero) by shifting and subtracting one bit at a
// time: from the top, the modulus shifted left by i bits is taken off the value whenever the
// value holds it. The 64 bit offsets of the modulus are kept ready, so a step compares and
// subtracts one window of limbs in place and nothing is shifted while reducing.
class Reducer {
 public:
  explicit Reducer(const Limbs& modulus) : bits_(bit_length(modulus)), limbs_((bits_ + 63) / 64) {
    for (std::size_t shift = 0; shift < 64; ++shift) {
      Limbs& row = shifted_[shift];
      row.assign(limbs_ + 1, 0);
      for (std::size_t i = 0; i < limbs_; ++i) {
        row[i] |= modulus[i] << shift;
        // Shifting a 64-bit value by 64 is undefined, so shift 0 must skip the spill into the next
        // limb.
        if (shift) row[i + 1] |= modulus[i] >> (64 - shift);
      }
    }
  }

  Limbs reduce(Limbs value) const {
    const std::size_t value_bits = bit_length(value);
    // At the highest i the window of limbs_ + 1 limbs can reach one limb past the value, hence the
    // extra zero limb.
    value.resize(std::max(value.size(), limbs_ + 1) + 1, 0);
    // Starts with the top bits aligned: for 13 mod 3, i begins at 4 - 2 = 2, 12 is taken off, and
    // 6 and 3 no longer fit into the remaining 1. A value with fewer bits than the modulus skips
    // the loop.
    for (std::size_t i = value_bits >= bits_ ? value_bits - bits_ + 1 : 0; i-- > 0;) {
      const Limbs& row = shifted_[i % 64];
      std::uint64_t* window = value.data() + i / 64;
      if (!less_than(window, row)) subtract(window, row);
    }
    value.resize(limbs_);
    return value;
  }

  std::size_t limbs() const { return limbs_; }

 private:
  static bool less_than(const std::uint64_t* window, const Limbs& row) {
    for (std::size_t i = row.size(); i-- > 0;)
      if (window[i] != row[i]) return window[i] < row[i];
    return false;
  }
  // Needs window >= row, which reduce has checked, so no borrow is left over at the end.
  static void subtract(std::uint64_t* window, const Limbs& row) {
    unsigned char borrow = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      unsigned long long d = 0;
      const bool under = __builtin_usubll_overflow(window[i], row[i], &d);
      const bool under_again = __builtin_usubll_overflow(d, borrow, &d);
      window[i] = d;
      borrow = under || under_again;
    }
  }

  std::size_t bits_, limbs_;
  Limbs shifted_[64];
};

Limbs multiply(const Limbs& a, const Limbs& b) {
  Limbs out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i]) continue;
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // The largest possible sum, (2^64 - 1)^2 + 2 * (2^64 - 1), is 2^128 - 1, so it cannot
      // overflow.
      const unsigned __int128 t = static_cast<unsigned __int128>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    // Plain assignment is enough, because earlier rows ended at least one limb lower.
    out[i + b.size()] = carry;
  }
  return out;
}

}  // namespace mail_pgp_bigint

std::size_t be_bit_length(std::string_view value) {
  return mail_pgp_bigint::bit_length(mail_pgp_bigint::from_be(value));
}

// Example: 01 00 becomes 00 FF.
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

std::optional<std::string> be_mod_pow(std::string_view base, std::string_view exponent,
                                      std::string_view modulus) {
  const mail_pgp_bigint::Limbs n = mail_pgp_bigint::from_be(modulus);
  // Has to come before the Reducer: a zero modulus has no limbs, and result[0] below would not
  // exist.
  if (mail_pgp_bigint::bit_length(n) == 0) return std::nullopt;
  const mail_pgp_bigint::Reducer reducer(n);
  const mail_pgp_bigint::Limbs block = reducer.reduce(mail_pgp_bigint::from_be(base));
  const mail_pgp_bigint::Limbs e = mail_pgp_bigint::from_be(exponent);
  mail_pgp_bigint::Limbs result(reducer.limbs(), 0);
  result[0] = 1;
  // This start value is the answer for a zero exponent: 1, or 0 when the modulus is 1.
  if (reducer.limbs() == 1 && n[0] == 1) result[0] = 0;
  bool started = false;
  for (std::size_t bit = mail_pgp_bigint::bit_length(e); bit-- > 0;) {
    if (started) result = reducer.reduce(mail_pgp_bigint::multiply(result, result));
    if (mail_pgp_bigint::test_bit(e, bit)) {
      // The top set bit just copies the reduced base, which saves squaring 1. Exponent 5 (101)
      // runs as copy, square, square, multiply.
      result = started ? reducer.reduce(mail_pgp_bigint::multiply(result, block)) : block;
      started = true;
    }
  }
  return mail_pgp_bigint::to_be(result, modulus.size());
}

}  // namespace tidewing::services
