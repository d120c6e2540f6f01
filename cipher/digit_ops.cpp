#include "cipher/digit_ops.h"

#include <cstring>

namespace digit_ops {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kTen8 = 100000000ULL;
constexpr uint64_t kTen16 = 10000000000000000ULL;

// Eight digit characters, most significant first, to their value. The borrow and mask steps keep
// the result below 2^32 whatever the bytes are.
inline uint64_t parse8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return v;
}

// Two-digit pairs "00".."99" for the output side.
struct PairTable {
  char d[200];
  constexpr PairTable() : d() {
    for (int i = 0; i < 100; ++i) {
      d[2 * i] = static_cast<char>('0' + i / 10);
      d[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr PairTable kPairs;

// Writes v mod 10^8 as exactly eight digits.
inline void write8(char* out, uint64_t v) {
  const uint32_t x = static_cast<uint32_t>(v % kTen8);
  const uint32_t hi = x / 10000, lo = x % 10000;
  std::memcpy(out, kPairs.d + 2 * (hi / 100), 2);
  std::memcpy(out + 2, kPairs.d + 2 * (hi % 100), 2);
  std::memcpy(out + 4, kPairs.d + 2 * (lo / 100), 2);
  std::memcpy(out + 6, kPairs.d + 2 * (lo % 100), 2);
}

// Writes v mod 10^n as exactly n digits (n < 20).
inline void write_n(char* out, uint64_t v, std::size_t n) {
  for (std::size_t i = n; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

inline uint64_t parse_n(const char* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + digit_value(p[i]);
  return v;
}

constexpr uint64_t pow10(std::size_t n) {
  uint64_t v = 1;
  while (n--) v *= 10;
  return v;
}

}  // namespace

std::string_view mul_small(std::string_view a, uint32_t m, char* buf, std::size_t cap) {
  // The product is written right-aligned, from the least significant digit, then trimmed.
  char* const end = buf + cap;
  char* out = end;
  std::size_t i = a.size();
  uint64_t carry = 0;
  while (i >= 8) {
    i -= 8;
    const uint64_t cur = parse8(a.data() + i) * m + carry;
    out -= 8;
    write8(out, cur);
    carry = cur / kTen8;
  }
  if (i > 0) {
    const uint64_t scale = pow10(i);
    const uint64_t cur = parse_n(a.data(), i) * m + carry;
    out -= i;
    write_n(out, cur % scale, i);
    carry = cur / scale;
  }
  while (carry != 0 && out > buf) {
    *--out = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  if (out == end) {  // empty operand: zero
    *--out = '0';
    return std::string_view(out, 1);
  }
  while (out < end - 1 && *out == '0') ++out;
  return std::string_view(out, static_cast<std::size_t>(end - out));
}

std::string_view div_small(std::string_view a, uint32_t d, char* buf) {
  // Sixteen digits per step: the remainder stays below d <= 1000, so remainder × 10^16 plus a
  // sixteen-digit chunk stays below 2^64, and each step's quotient has at most sixteen digits.
  const std::size_t n = a.size();
  if (n == 0 || d == 0) {
    buf[0] = '0';
    return std::string_view(buf, 1);
  }
  const std::size_t head = n % 16;
  uint64_t rem = 0;
  char* out = buf;
  if (head > 0) {
    const uint64_t v = parse_n(a.data(), head);
    write_n(out, v / d, head);
    rem = v % d;
    out += head;
  }
  for (std::size_t i = head; i < n; i += 16) {
    const uint64_t chunk = parse8(a.data() + i) * kTen8 + parse8(a.data() + i + 8);
    const uint64_t v = rem * kTen16 + chunk;
    const uint64_t q = v / d;
    rem = v % d;
    write8(out, q / kTen8);
    write8(out + 8, q);
    out += 16;
  }
  char* b = buf;
  while (b < out - 1 && *b == '0') ++b;
  return std::string_view(b, static_cast<std::size_t>(out - b));
}

std::string_view div_word(std::string_view a, uint64_t d, char* buf) {
  const std::size_t n = a.size();
  if (n == 0 || d == 0) {
    buf[0] = '0';
    return std::string_view(buf, 1);
  }
  u128 rem = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const u128 v = rem * 10 + digit_value(a[i]);
    buf[i] = static_cast<char>('0' + static_cast<unsigned>(v / d));
    rem = v % d;
  }
  char* b = buf;
  char* const out = buf + n;
  while (b < out - 1 && *b == '0') ++b;
  return std::string_view(b, static_cast<std::size_t>(out - b));
}

}  // namespace digit_ops
