#include "cipher/digit_ops.h"

#include <immintrin.h>
#include <sodium.h>

#include <algorithm>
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

// Writes v mod 10^8 as exactly eight digits, all lanes at once: the value is split into two
// four-digit halves in 32-bit lanes, each into two-digit quarters in 16-bit lanes, each into
// digits in bytes (the reciprocal multipliers 10486/2^20 and 103/2^10 are exact for lanes below
// 10000 and 100). Little-endian byte order puts the most significant digit first.
inline void write8_reduced(char* out, uint64_t x) {
  uint64_t merged = (x / 10000) | ((x % 10000) << 32);
  const uint64_t hundreds = ((merged * 10486) >> 20) & 0x0000007F0000007FULL;
  merged = hundreds | ((merged - hundreds * 100) << 16);
  const uint64_t tens = ((merged * 103) >> 10) & 0x000F000F000F000FULL;
  merged = tens | ((merged - tens * 10) << 8);
  merged += 0x3030303030303030ULL;
  std::memcpy(out, &merged, 8);
}

inline void write8(char* out, uint64_t v) { write8_reduced(out, v % kTen8); }

// Writes a limb below 10^16 as exactly sixteen digits.
inline void write16(char* out, uint64_t limb) {
  const uint64_t hi = limb / kTen8;
  write8_reduced(out, hi);
  write8_reduced(out + 8, limb - hi * kTen8);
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

namespace {

constexpr uint64_t kPow10[20] = {1ULL,
                                 10ULL,
                                 100ULL,
                                 1000ULL,
                                 10000ULL,
                                 100000ULL,
                                 1000000ULL,
                                 10000000ULL,
                                 100000000ULL,
                                 1000000000ULL,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL,
                                 10000000000000000000ULL};

inline std::size_t digits_of_word(uint64_t v) {
  std::size_t d = 1;
  while (d < 20 && v >= kPow10[d]) ++d;
  return d;
}

inline std::size_t strip_limbs(const uint64_t* limbs, std::size_t n) {
  while (n > 1 && limbs[n - 1] == 0) --n;
  return n;
}

}  // namespace

std::size_t to_limbs(std::string_view digits, uint64_t* limbs) {
  std::size_t i = digits.size(), n = 0;
  while (i >= kLimbDigits) {
    i -= kLimbDigits;
    limbs[n++] = parse8(digits.data() + i) * kTen8 + parse8(digits.data() + i + 8);
  }
  if (i > 0 || n == 0) limbs[n++] = parse_n(digits.data(), i);
  return strip_limbs(limbs, n);
}

std::size_t limbs_mul_small(uint64_t* limbs, std::size_t n, uint32_t m) {
  // Each limb is below 10^16 and m below 1000, so limb × m + carry stays below 2^64.
  uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t cur = limbs[i] * m + carry;
    limbs[i] = cur % kLimbBase;
    carry = cur / kLimbBase;
  }
  if (carry != 0) limbs[n++] = carry;
  return strip_limbs(limbs, n);
}

std::size_t limbs_div_small(uint64_t* limbs, std::size_t n, uint32_t d) {
  if (d == 0) {
    limbs[0] = 0;
    return 1;
  }
  // The remainder stays below d <= 1000, so remainder × 10^16 + limb stays below 2^64. The
  // divisions form a dependency chain, so each is a multiplication by a 65-bit reciprocal
  // (2^64 + m) / 2^(64 + l) with l = ceil(log2 d), which is exact for every 64-bit numerator.
  unsigned l = 0;
  while ((uint64_t{1} << l) < d) ++l;
  const uint64_t m = static_cast<uint64_t>(((static_cast<u128>(1) << 64) * ((u128{1} << l) - d)) / d) + 1;
  uint64_t rem = 0;
  for (std::size_t i = n; i-- > 0;) {
    const uint64_t cur = rem * kLimbBase + limbs[i];
    const uint64_t q = static_cast<uint64_t>(((static_cast<u128>(cur) * m >> 64) + cur) >> l);
    limbs[i] = q;
    rem = cur - q * d;
  }
  return strip_limbs(limbs, n);
}

std::size_t limbs_digit_count(const uint64_t* limbs, std::size_t n) {
  return digits_of_word(limbs[n - 1]) + (n - 1) * kLimbDigits;
}

unsigned limbs_digit_at(const uint64_t* limbs, std::size_t n, std::size_t pos) {
  const std::size_t top = digits_of_word(limbs[n - 1]);
  if (pos < top) return static_cast<unsigned>(limbs[n - 1] / kPow10[top - 1 - pos] % 10);
  const std::size_t idx = pos - top;
  const uint64_t limb = limbs[n - 2 - idx / kLimbDigits];
  return static_cast<unsigned>(limb / kPow10[kLimbDigits - 1 - idx % kLimbDigits] % 10);
}

namespace {

#define VEK_DIGITS_TARGET __attribute__((target("avx512f,avx512dq")))

// GCC 12 takes the unspecified pass-through operand inside these intrinsics for an uninitialised
// variable; the lanes it names are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Writes four limbs below 10^16 (most significant first) as 64 digits: each limb is split into two
// eight-digit halves, and the eight halves are turned into digits at once, lane by lane, with the
// same steps as write8_reduced (the divisions by 10000, 100 and 10 as exact reciprocal products).
VEK_DIGITS_TARGET void write64_avx512(char* out, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  const uint64_t ha = a / kTen8, hb = b / kTen8, hc = c / kTen8, hd = d / kTen8;
  __m512i x = _mm512_set_epi64(static_cast<long long>(d - hd * kTen8), static_cast<long long>(hd),
                               static_cast<long long>(c - hc * kTen8), static_cast<long long>(hc),
                               static_cast<long long>(b - hb * kTen8), static_cast<long long>(hb),
                               static_cast<long long>(a - ha * kTen8), static_cast<long long>(ha));
  // x / 10000 = (x * 0xD1B71759) >> 45 for every x below 10^8.
  const __m512i q = _mm512_srli_epi64(_mm512_mul_epu32(x, _mm512_set1_epi64(0xD1B71759)), 45);
  const __m512i r = _mm512_sub_epi64(x, _mm512_mul_epu32(q, _mm512_set1_epi64(10000)));
  x = _mm512_or_si512(q, _mm512_slli_epi64(r, 32));
  const __m512i hundreds = _mm512_and_si512(_mm512_srli_epi64(_mm512_mullo_epi64(x, _mm512_set1_epi64(10486)), 20),
                                            _mm512_set1_epi64(0x0000007F0000007FLL));
  x = _mm512_or_si512(hundreds,
                      _mm512_slli_epi64(_mm512_sub_epi64(x, _mm512_mullo_epi64(hundreds, _mm512_set1_epi64(100))), 16));
  const __m512i tens = _mm512_and_si512(_mm512_srli_epi64(_mm512_mullo_epi64(x, _mm512_set1_epi64(103)), 10),
                                        _mm512_set1_epi64(0x000F000F000F000FLL));
  x = _mm512_or_si512(tens, _mm512_slli_epi64(_mm512_sub_epi64(x, _mm512_mullo_epi64(tens, _mm512_set1_epi64(10))), 8));
  x = _mm512_add_epi64(x, _mm512_set1_epi64(0x3030303030303030LL));
  _mm512_storeu_si512(out, x);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool have_avx512dq() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
}

}  // namespace

void limbs_write(const uint64_t* limbs, std::size_t n, std::size_t count, char* out) {
  const std::size_t top = digits_of_word(limbs[n - 1]);
  char tmp[20];  // a top limb holds at most 20 digits
  std::size_t done = 0;
  // The top limb without its leading zeros, then every lower limb as sixteen digits.
  write_n(tmp, limbs[n - 1], top);
  const std::size_t first = std::min(count, top);
  std::memcpy(out, tmp, first);
  done = first;
  std::size_t i = n - 1;  // limbs below i are still to be written
  if (i >= 4 && have_avx512dq()) {
    for (; i >= 4 && count - done >= 4 * kLimbDigits; i -= 4, done += 4 * kLimbDigits)
      write64_avx512(out + done, limbs[i - 1], limbs[i - 2], limbs[i - 3], limbs[i - 4]);
  }
  for (; i-- > 0 && done < count;) {
    const std::size_t take = std::min(count - done, kLimbDigits);
    if (take == kLimbDigits) {
      write16(out + done, limbs[i]);
    } else {
      write16(tmp, limbs[i]);
      std::memcpy(out + done, tmp, take);
    }
    done += take;
  }
  sodium_memzero(tmp, sizeof(tmp));
}

}  // namespace digit_ops
