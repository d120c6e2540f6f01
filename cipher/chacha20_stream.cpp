/*
 * Produces the ChaCha20 keystream for one message with AVX2 or AVX-512 vector code and XORs it
 * over the message. The constructor builds the 16-word state from a 32-byte key and a 16-byte IV
 * and at once computes the first batch of blocks into buf_. xor_message then uses that buffer from
 * block 1 on, refilling it batch by batch until the message is covered. Each batch runs 16 or 8
 * blocks side by side, one block per 32-bit lane, chosen at run time from the CPU's features and
 * the limit_to_avx2 switch. The buffer and the state are wiped on destruction.
 */
#include "cipher/chacha20_stream.h"

#include <immintrin.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

// GCC 12's AVX-512 intrinsics pass an "undefined" register as the unused merge source of their
// unmasked forms, which -Wuninitialized reports inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace chacha20 {
namespace {

// The target attributes let single functions use these instruction sets beyond the build's
// baseline; pass only calls them after the matching run-time check.
#define VEK_AVX512 __attribute__((target("avx512f")))
#define VEK_AVX512VL __attribute__((target("avx2,avx512f,avx512vl")))
#define VEK_AVX2 __attribute__((target("avx2")))

// One ChaCha20 block: 16 words of 4 bytes.
constexpr std::size_t kBlock = 64;

// Reads a little-endian word byte by byte, so neither host byte order nor the alignment of p
// matters.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Set only through limit_to_avx2; while true, has_avx512 reports false even on AVX-512 hardware.
bool avx2_only = false;

bool has_avx512() {
  // The CPU query runs once and is cached; both AVX-512F and VL are needed because pass8_vl uses
  // 256-bit AVX-512 rotates.
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  // The limit is read on every call, so it takes effect from the next pass even after the first
  // query.
  return yes && !avx2_only;
}

// Each pass keeps the state "vertically": register i holds word i of every block of the pass, one
// block per 32-bit lane, so a quarter round works on all blocks at once. After the rounds the
// words are regrouped into whole blocks: unpacking registers 4g..4g+3 by 32 and then 64 bits gives
// four registers r0..r3 whose 128-bit lane L holds words 4g..4g+3 of block 4L+k (k = register).

#define VEK_QUARTER(A, B, C, D, add, xor_, rol)            \
  do {                                                     \
    x[A] = add(x[A], x[B]), x[D] = rol(xor_(x[D], x[A]), 16); \
    x[C] = add(x[C], x[D]), x[B] = rol(xor_(x[B], x[C]), 12); \
    x[A] = add(x[A], x[B]), x[D] = rol(xor_(x[D], x[A]), 8);  \
    x[C] = add(x[C], x[D]), x[B] = rol(xor_(x[B], x[C]), 7);  \
  } while (0)

// Four column quarter rounds, then four diagonal ones; the ten iterations in each pass make the 20
// rounds of ChaCha20.
#define VEK_DOUBLE_ROUND(add, xor_, rol)   \
  VEK_QUARTER(0, 4, 8, 12, add, xor_, rol);  \
  VEK_QUARTER(1, 5, 9, 13, add, xor_, rol);  \
  VEK_QUARTER(2, 6, 10, 14, add, xor_, rol); \
  VEK_QUARTER(3, 7, 11, 15, add, xor_, rol); \
  VEK_QUARTER(0, 5, 10, 15, add, xor_, rol); \
  VEK_QUARTER(1, 6, 11, 12, add, xor_, rol); \
  VEK_QUARTER(2, 7, 8, 13, add, xor_, rol);  \
  VEK_QUARTER(3, 4, 9, 14, add, xor_, rol)

// The rotate intrinsic takes only a constant count, so the switch maps each count to its own
// instruction; callers pass only 16, 12, 8 or 7, and anything else rotates by 7.
VEK_AVX512 inline __m512i rol512(__m512i v, int n) {
  switch (n) {
    case 16: return _mm512_rol_epi32(v, 16);
    case 12: return _mm512_rol_epi32(v, 12);
    case 8: return _mm512_rol_epi32(v, 8);
    default: return _mm512_rol_epi32(v, 7);
  }
}

VEK_AVX512VL inline __m256i rol256_vl(__m256i v, int n) {
  switch (n) {
    case 16: return _mm256_rol_epi32(v, 16);
    case 12: return _mm256_rol_epi32(v, 12);
    case 8: return _mm256_rol_epi32(v, 8);
    default: return _mm256_rol_epi32(v, 7);
  }
}

// Plain AVX2 has no rotate: 16 and 8 are whole-byte moves done by one byte shuffle inside each
// word, while 12 and 7 need two shifts and an OR.
VEK_AVX2 inline __m256i rol256(__m256i v, int n) {
  switch (n) {
    case 16:
      // Output byte 0 of each word takes input byte 2, and so on, which swaps the halves; the mask
      // is repeated because the shuffle works inside each 128-bit lane separately.
      return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                      6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    case 8:
      // Output byte 0 of each word takes input byte 3, moving the top byte to the bottom, a left
      // rotate by 8.
      return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2,
                                                      7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    case 12: return _mm256_or_si256(_mm256_slli_epi32(v, 12), _mm256_srli_epi32(v, 20));
    default: return _mm256_or_si256(_mm256_slli_epi32(v, 7), _mm256_srli_epi32(v, 25));
  }
}

// Blocks counter..counter+15 into out[0, 1024). The input words are added back from memory
// rather than kept in registers: the 16 working registers and the rounds' temporaries use them.
VEK_AVX512 void pass16(const uint32_t s[16], uint32_t counter, uint8_t* out) {
  // Lane i gets counter + i, so the 16 lanes hold 16 consecutive blocks; the addition wraps modulo
  // 2^32 inside word 12 and never carries into word 13.
  const __m512i counters = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __m512i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(s[i]));
  // Word 12 is the only word that differs between blocks, so it alone is replaced by the per-lane
  // counters.
  x[12] = counters;
  for (int r = 0; r < 10; ++r) {
    VEK_DOUBLE_ROUND(_mm512_add_epi32, _mm512_xor_si512, rol512);
  }
  // The feed-forward adds every input word back, and each lane's own counter to word 12.
  for (int i = 0; i < 16; ++i)
    x[i] = _mm512_add_epi32(x[i], i == 12 ? counters : _mm512_set1_epi32(static_cast<int>(s[i])));
  for (int g = 0; g < 4; ++g) {
    const __m512i ab_lo = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i ab_hi = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    const __m512i cd_lo = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    const __m512i cd_hi = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    const __m512i r[4] = {_mm512_unpacklo_epi64(ab_lo, cd_lo), _mm512_unpackhi_epi64(ab_lo, cd_lo),
                          _mm512_unpacklo_epi64(ab_hi, cd_hi), _mm512_unpackhi_epi64(ab_hi, cd_hi)};
    // Words 4g..4g+3 form bytes 16g..16g+15 of each block.
    uint8_t* o = out + 16 * g;
    for (int k = 0; k < 4; ++k) {
      // Worked example: g = 1, k = 2, lane 3 puts words 4..7 of block 14 at out + 14 * 64 + 16;
      // x86 stores words little-endian, giving the ChaCha20 byte order.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (0 + k) * kBlock), _mm512_extracti32x4_epi32(r[k], 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (4 + k) * kBlock), _mm512_extracti32x4_epi32(r[k], 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (8 + k) * kBlock), _mm512_extracti32x4_epi32(r[k], 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (12 + k) * kBlock), _mm512_extracti32x4_epi32(r[k], 3));
    }
  }
}

// Blocks counter..counter+7 into out[0, 512), with 256-bit registers: one body, compiled for
// AVX-512VL (32 registers and a rotate instruction) and for plain AVX2 (16 registers).
#define VEK_PASS8_BODY(rol)                                                                                       \
  const __m256i counters =                                                                                        \
      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); \
  __m256i x[16];                                                                                                  \
  for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(s[i]));                                \
  x[12] = counters;                                                                                               \
  for (int r = 0; r < 10; ++r) {                                                                                  \
    VEK_DOUBLE_ROUND(_mm256_add_epi32, _mm256_xor_si256, rol);                                                    \
  }                                                                                                               \
  for (int i = 0; i < 16; ++i)                                                                                    \
    x[i] = _mm256_add_epi32(x[i], i == 12 ? counters : _mm256_set1_epi32(static_cast<int>(s[i])));               \
  for (int g = 0; g < 4; ++g) {                                                                                   \
    const __m256i ab_lo = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);                                          \
    const __m256i ab_hi = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);                                          \
    const __m256i cd_lo = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);                                      \
    const __m256i cd_hi = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);                                      \
    const __m256i r[4] = {_mm256_unpacklo_epi64(ab_lo, cd_lo), _mm256_unpackhi_epi64(ab_lo, cd_lo),               \
                          _mm256_unpacklo_epi64(ab_hi, cd_hi), _mm256_unpackhi_epi64(ab_hi, cd_hi)};              \
    uint8_t* o = out + 16 * g;                                                                                    \
    for (int k = 0; k < 4; ++k) {                                                                                 \
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k * kBlock), _mm256_castsi256_si128(r[k]));                 \
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (4 + k) * kBlock), _mm256_extracti128_si256(r[k], 1));      \
    }                                                                                                             \
  }

// Same body as pass8_avx2; only the rotate differs, a native instruction here.
VEK_AVX512VL void pass8_vl(const uint32_t s[16], uint32_t counter, uint8_t* out) { VEK_PASS8_BODY(rol256_vl) }
VEK_AVX2 void pass8_avx2(const uint32_t s[16], uint32_t counter, uint8_t* out) { VEK_PASS8_BODY(rol256) }

// Each 32-byte chunk is loaded before its store at the same offset, so out may equal in; a tail
// shorter than 32 bytes goes byte by byte.
VEK_AVX2 void xor_bytes(uint8_t* out, const uint8_t* in, const uint8_t* ks, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, b));
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

}  // namespace

// AVX2 is the floor: every pass runs AVX2 or AVX-512 code, so the class needs this to be true.
bool available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Switches every later pass to pass8_avx2, whatever the CPU offers.
void limit_to_avx2(bool limit) { avx2_only = limit; }

MessageStream::MessageStream(const uint8_t key[32], const uint8_t iv[16], std::size_t message_bytes)
    : message_bytes_(message_bytes) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  // The key fills words 4..11 as eight little-endian words.
  for (int i = 0; i < 8; ++i) state_[4 + i] = le32(key + 4 * i);
  // The IV fills words 12..15; word 12 is the starting count that pass adds block indexes to.
  for (int i = 0; i < 4; ++i) state_[12 + i] = le32(iv + 4 * i);
  // One extra block for block 0, then the message's blocks rounded up: 1400 bytes ask for 1 + 22 =
  // 23, so a 16-block pass runs when AVX-512 is there.
  pass(0, 1 + (message_bytes + kBlock - 1) / kBlock);
}

MessageStream::~MessageStream() {
  // Only the first used_ blocks were ever written, since used_ keeps the largest batch.
  sodium_memzero(buf_, used_ * kBlock);
  // The state holds the key, so it is wiped as well.
  sodium_memzero(state_, sizeof state_);
}

// Fills buf_ with the keystream from block first_block on: 16 blocks when more than 8 are still
// wanted and AVX-512 is there, 8 otherwise.
void MessageStream::pass(uint32_t first_block, std::size_t blocks) {
  // first_ records which block buf_ starts with, so xor_message knows where the next pass begins.
  first_ = first_block;
  // Sixteen lanes only pay off when more than 8 blocks remain; a short message or tail gets 8.
  if (blocks > 8 && has_avx512()) {
    pass16(state_, state_[12] + first_block, buf_);
    lanes_ = 16;
  } else {
    if (has_avx512())
      pass8_vl(state_, state_[12] + first_block, buf_);
    else
      pass8_avx2(state_, state_[12] + first_block, buf_);
    lanes_ = 8;
  }
  // Raised and never lowered, so the destructor wipes every block any pass filled.
  used_ = std::max(used_, lanes_);
}

// Skipping block 0 is right only while buf_ still holds the constructor's pass, so one call per
// object. Trace for 1400 bytes with AVX-512: 960 bytes from blocks 1..15, then pass(16, 7) runs 8
// lanes and supplies the last 440. A zero-length message returns after an empty XOR.
void MessageStream::xor_message(uint8_t* out, const uint8_t* in) {
  std::size_t done = 0;
  std::size_t offset = kBlock;  // block 0 is the Poly1305 key's, not the message's
  for (;;) {
    // The smaller of what is left in the buffer and what is left of the message.
    const std::size_t take = std::min(lanes_ * kBlock - offset, message_bytes_ - done);
    xor_bytes(out + done, in + done, buf_ + offset, take);
    done += take;
    if (done == message_bytes_) return;
    // The next pass starts right after the last block computed and asks only for the blocks still
    // needed, which picks its width.
    pass(first_ + static_cast<uint32_t>(lanes_), (message_bytes_ - done + kBlock - 1) / kBlock);
    // Later passes hold message blocks only, from their first byte.
    offset = 0;
  }
}

}  // namespace chacha20
