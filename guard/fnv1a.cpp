// 64-bit FNV-1a is one long dependency chain (h = (h ^ b) * P, four cycles a byte). On processors
// with AVX-512 it is computed here 64 bytes at a time, with exactly the same result:
//
// Write h = 256·H + l, with l the low byte. Then h ^ b = h + δ with δ = (l ^ b) - l, so every
// step is h_i = (h_{i-1} + δ_i)·P and, unrolled, h_n = h_0·P^n + Σ δ_i·P^(n-i+1): a sum of
// independent products once the δ are known. The δ only need the low bytes l_i, and those follow
// their own chain l_i = ((l_{i-1} ^ b_i)·0xB3) mod 256 (0xB3 = P mod 256). Because 0xB3 is odd,
// bit j of that product is bit j of (l_{i-1} ^ b_i) flipped by a carry that depends only on the
// bits below j. So bit j of every l_i is a prefix XOR of values known once bits 0..j-1 are: eight
// passes, each a carry-less multiplication by all-ones (the prefix XOR of 64 positions at once).
#include "guard/fnv1a.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace {

constexpr uint64_t kOffset = 14695981039346656037ULL;
constexpr uint64_t kPrime = 1099511628211ULL;

constexpr std::array<uint64_t, 65> powers() {
  std::array<uint64_t, 65> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * kPrime;
  return p;
}
constexpr std::array<uint64_t, 65> kPow = powers();  // kPow[m] = P^m mod 2^64

uint64_t scalar(uint64_t h, const uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= kPrime;
  }
  return h;
}

#define VEK_FNV_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,pclmul")))

// Bytes of x times 0xB3, modulo 256 in every byte.
VEK_FNV_TARGET inline __m512i times_b3(__m512i x) {
  const __m512i m = _mm512_set1_epi16(0xB3);
  const __m512i even = _mm512_mullo_epi16(_mm512_and_si512(x, _mm512_set1_epi16(0x00FF)), m);
  const __m512i odd = _mm512_slli_epi16(_mm512_mullo_epi16(_mm512_srli_epi16(x, 8), m), 8);
  return _mm512_mask_blend_epi8(0xAAAAAAAAAAAAAAAAULL, even, odd);
}

// Bit i of the result is the XOR of bits 0..i of e.
VEK_FNV_TARGET inline uint64_t prefix_xor(uint64_t e) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(e)), _mm_set1_epi64x(-1), 0x00);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

constexpr std::size_t kBlock = 64;
constexpr std::size_t kChunkBlocks = 32;  // low bytes are worked out for 2 KiB at a time

// Hashes the whole 64-byte blocks of data[0, blocks·64) from h, returning the new h.
VEK_FNV_TARGET uint64_t blocks_avx512(uint64_t h, const uint8_t* data, std::size_t blocks) {
  // weights[g] lane t: P^(64 - 8g - t), the power that multiplies δ at block position 8g + t.
  __m512i weights[8];
  for (int g = 0; g < 8; ++g) {
    alignas(64) uint64_t w[8];
    for (int t = 0; t < 8; ++t) w[t] = kPow[static_cast<std::size_t>(64 - 8 * g - t)];
    weights[g] = _mm512_load_si512(w);
  }
  const __m512i p64 = _mm512_set1_epi64(static_cast<long long>(kPow[64]));
  __m512i acc = _mm512_setzero_si512();
  uint64_t base = h;
  unsigned start = static_cast<unsigned>(h & 0xFF);  // l before the current chunk

  alignas(64) uint8_t previous[kChunkBlocks * kBlock];  // previous[k] = l_(k-1), built bit by bit
  alignas(64) uint8_t mixed[kBlock];
  while (blocks > 0) {
    const std::size_t n = blocks < kChunkBlocks ? blocks : kChunkBlocks;
    std::memset(previous, 0, n * kBlock);
    previous[0] = static_cast<uint8_t>(start);
    unsigned end = 0;
    for (unsigned j = 0; j < 8; ++j) {
      const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << j));
      const __m512i below = _mm512_set1_epi8(static_cast<char>((1u << j) - 1));
      uint64_t carry = (start >> j) & 1;  // bit j of the low byte before the block
      for (std::size_t b = 0; b < n; ++b) {
        const __m512i in = _mm512_loadu_si512(data + b * kBlock);
        __m512i prev = _mm512_load_si512(previous + b * kBlock);
        // x = (l_(k-1) ^ b_k) with only the known bits below j; bit j of x·0xB3 is the carry.
        const __m512i x = _mm512_and_si512(_mm512_xor_si512(prev, in), below);
        const uint64_t e = _mm512_test_epi8_mask(in, bit) ^ _mm512_test_epi8_mask(times_b3(x), bit);
        uint64_t p = prefix_xor(e);  // bit i: bit j of l_i, up to the carry coming in
        if (carry) p = ~p;
        // l_i is previous[i + 1]; previous[0] of this block is the carry itself.
        prev = _mm512_mask_mov_epi8(prev, (p << 1) | carry, _mm512_or_si512(prev, bit));
        _mm512_store_si512(previous + b * kBlock, prev);
        carry = p >> 63;
      }
      end |= static_cast<unsigned>(carry) << j;
    }
    for (std::size_t b = 0; b < n; ++b) {
      const uint8_t* prev = previous + b * kBlock;
      _mm512_store_si512(mixed, _mm512_xor_si512(_mm512_load_si512(prev), _mm512_loadu_si512(data + b * kBlock)));
      __m512i sum = _mm512_setzero_si512();
      for (int g = 0; g < 8; ++g) {
        const __m512i x = _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mixed + 8 * g)));
        const __m512i l = _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(prev + 8 * g)));
        sum = _mm512_add_epi64(sum, _mm512_mullo_epi64(_mm512_sub_epi64(x, l), weights[g]));
      }
      acc = _mm512_add_epi64(_mm512_mullo_epi64(acc, p64), sum);
      base *= kPow[64];
    }
    start = end;
    data += n * kBlock;
    blocks -= n;
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, acc);
  for (uint64_t lane : lanes) base += lane;
  return base;
}

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("pclmul");
  return yes;
}

// Below this the set-up costs more than the chain it saves.
constexpr std::size_t kFastFrom = 2 * kBlock;

}  // namespace

uint64_t fnv1a_reference(const uint8_t* data, std::size_t size) { return scalar(kOffset, data, size); }

uint64_t fnv1a(const uint8_t* data, std::size_t size) {
  if (size < kFastFrom || !have_avx512()) return scalar(kOffset, data, size);
  const std::size_t blocks = size / kBlock;
  const uint64_t h = blocks_avx512(kOffset, data, blocks);
  return scalar(h, data + blocks * kBlock, size - blocks * kBlock);
}
