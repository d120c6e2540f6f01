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

}  // namespace digit_ops
