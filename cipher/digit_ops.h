#pragma once
// Word-sized arithmetic on decimal digit texts, the inner loops of the cipher's key advance.
//
// Keys are decimal texts hundreds of digits long, and every message multiplies four of them by a
// number below 1000 and divides the products by a number below 1000. These routines do that in
// one pass over the digits, eight or sixteen digits per machine word, writing into a caller's
// buffer so that no temporary text is built. Results never carry leading zeros and zero is "0".
//
// Bytes that are not digits are outside the domain: they give meaningless digits, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace digit_ops {

// Value of one digit character; any other byte maps to a value 0-9 so that no caller ever sees a
// digit value outside that range.
inline unsigned digit_value(char c) {
  const unsigned v = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
  return v <= 9 ? v : static_cast<unsigned char>(c) % 10u;
}

// Bytes a product of `digits` by a factor below 2^32 needs: its digits plus the carry.
inline constexpr std::size_t mul_capacity(std::size_t digits) { return digits + 12; }

// a × m for m below 1000 (any m < 2^32 is correct too). `buf` must hold mul_capacity(a.size())
// bytes; the result is a view into it. An empty text is zero.
std::string_view mul_small(std::string_view a, uint32_t m, char* buf, std::size_t cap);

// Truncated quotient a / d for 1 <= d <= 1000. `buf` must hold max(a.size(), 1) bytes; the
// result is a view into it. Leading zeros of `a` do not reach the result.
std::string_view div_small(std::string_view a, uint32_t d, char* buf);

// Truncated quotient a / d for any d >= 1 that fits in 64 bits, one digit at a time with a
// 128-bit running remainder. Same buffer contract as div_small.
std::string_view div_word(std::string_view a, uint64_t d, char* buf);

// ---- Numbers as base-10^16 limbs, least significant limb first. ----
// The key advance multiplies and divides the same number once each; holding it as limbs between
// the two steps avoids printing and re-reading the intermediate product. A limb array of n limbs
// is right-aligned: the lowest limb holds the last 16 digits of the decimal text.

inline constexpr uint64_t kLimbBase = 10000000000000000ULL;  // 10^16
inline constexpr std::size_t kLimbDigits = 16;

// Limbs needed for a text of `digits` digits, plus one for a product's carry.
inline constexpr std::size_t limb_capacity(std::size_t digits) { return digits / kLimbDigits + 2; }

// Reads a digit text into limbs; returns the limb count (at least 1; an empty text is zero).
std::size_t to_limbs(std::string_view digits, uint64_t* limbs);

// limbs × m in place for m below 1000; the array must have room for one more limb. Returns the
// new count, without high zero limbs.
std::size_t limbs_mul_small(uint64_t* limbs, std::size_t n, uint32_t m);

// Truncated limbs / d in place for 1 <= d <= 1000. Returns the new count, without high zero limbs.
std::size_t limbs_div_small(uint64_t* limbs, std::size_t n, uint32_t d);

// Digits of the decimal text of a limb array (1 for zero).
std::size_t limbs_digit_count(const uint64_t* limbs, std::size_t n);

// Value of the digit at `pos` (0 = most significant) of the decimal text; pos < digit count.
unsigned limbs_digit_at(const uint64_t* limbs, std::size_t n, std::size_t pos);

// Writes the first `count` digits (count <= digit count) of the decimal text to out.
void limbs_write(const uint64_t* limbs, std::size_t n, std::size_t count, char* out);

}  // namespace digit_ops
