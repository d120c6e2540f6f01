#include "cipher/poly1305.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

// GCC 12's AVX-512 intrinsics pass an "undefined" register as the unused merge source of their
// unmasked forms, which -Wuninitialized reports inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace poly1305 {
namespace {

// Without AVX-512 IFMA: from this many bytes on OpenSSL's Poly1305 is faster than the scalar code
// below despite its per-message set-up.
constexpr std::size_t kVectorFrom = 384;

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64: little-endian
  return v;
}

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kMask44 = 0xfffffffffffULL;
constexpr uint64_t kMask42 = 0x3ffffffffffULL;

struct Limbs {
  uint64_t l0, l1, l2;
};

// a·b mod 2^130 - 5, partly reduced: l0, l1 under 2^44 + 2^10, l2 under 2^42. Inputs may have
// limbs a few bits over their width (an added message block, an unreduced power).
inline Limbs mul_mod(const Limbs& a, const Limbs& b) {
  // 2^132 = 4·2^130 ≡ 20: the parts of a product that pass 2^132 come back times 20.
  const uint64_t s1 = b.l1 * 20, s2 = b.l2 * 20;
  const u128 d0 = u128{a.l0} * b.l0 + u128{a.l1} * s2 + u128{a.l2} * s1;
  u128 d1 = u128{a.l0} * b.l1 + u128{a.l1} * b.l0 + u128{a.l2} * s2;
  u128 d2 = u128{a.l0} * b.l2 + u128{a.l1} * b.l1 + u128{a.l2} * b.l0;
  Limbs h;
  uint64_t c = static_cast<uint64_t>(d0 >> 44);
  h.l0 = static_cast<uint64_t>(d0) & kMask44;
  d1 += c;
  c = static_cast<uint64_t>(d1 >> 44);
  h.l1 = static_cast<uint64_t>(d1) & kMask44;
  d2 += c;
  c = static_cast<uint64_t>(d2 >> 42);
  h.l2 = static_cast<uint64_t>(d2) & kMask42;
  h.l0 += c * 5;
  c = h.l0 >> 44;
  h.l0 &= kMask44;
  h.l1 += c;
  return h;
}

// A 16-byte block as limbs, with 2^128 added for a whole block (hibit 1 << 40 in the top limb).
inline Limbs block_limbs(const uint8_t* m, uint64_t hibit) {
  const uint64_t t0 = le64(m), t1 = le64(m + 8);
  return {t0 & kMask44, ((t0 >> 44) | (t1 << 20)) & kMask44, ((t1 >> 24) & kMask42) | hibit};
}

bool has_ifma() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return yes;
}

#define VEK_IFMA __attribute__((target("avx512f,avx512ifma")))

// The 52-bit multiply-adds work on limbs of up to 52 bits, so the 44/44/42 limbs of eight blocks
// sit in three registers, one block per 64-bit lane. Lane j takes blocks j, j+8, j+16, ... and
// is multiplied by r^8 after each, except after the last group, where lane j is multiplied by
// r^(8-j): the lanes then sum to Σ m_i·r^(n-i+1), the scalar loop's result.
struct VecLimbs {
  __m512i l0, l1, l2;
};

VEK_IFMA inline __m512i lo(__m512i x, __m512i y) {
  return _mm512_madd52lo_epu64(_mm512_setzero_si512(), x, y);
}
VEK_IFMA inline __m512i hi(__m512i x, __m512i y) {
  return _mm512_madd52hi_epu64(_mm512_setzero_si512(), x, y);
}
VEK_IFMA inline __m512i sum(__m512i x, __m512i y, __m512i w) { return _mm512_add_epi64(_mm512_add_epi64(x, y), w); }

VEK_IFMA inline VecLimbs vec_mul_mod(const VecLimbs& a, const VecLimbs& r, const VecLimbs& s) {
  // s = r·20 in the upper limbs (s.l0 unused). Each product's low 52 bits go to lo, the bits from
  // 52 up to hi: d = lo + hi·2^52 = lo + (hi << 8)·2^44.
  // d_k = Σ a_i·r_j over i + j = k, with r_j·20 (s_j) where i + j passes 2.
  __m512i d0lo = sum(lo(a.l0, r.l0), lo(a.l1, s.l2), lo(a.l2, s.l1));
  const __m512i d0hi = sum(hi(a.l0, r.l0), hi(a.l1, s.l2), hi(a.l2, s.l1));
  __m512i d1lo = sum(lo(a.l0, r.l1), lo(a.l1, r.l0), lo(a.l2, s.l2));
  const __m512i d1hi = sum(hi(a.l0, r.l1), hi(a.l1, r.l0), hi(a.l2, s.l2));
  __m512i d2lo = sum(lo(a.l0, r.l2), lo(a.l1, r.l1), lo(a.l2, r.l0));
  const __m512i d2hi = sum(hi(a.l0, r.l2), hi(a.l1, r.l1), hi(a.l2, r.l0));

  const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
  VecLimbs h;
  h.l0 = _mm512_and_si512(d0lo, m44);
  d1lo = _mm512_add_epi64(d1lo, _mm512_add_epi64(_mm512_srli_epi64(d0lo, 44), _mm512_slli_epi64(d0hi, 8)));
  h.l1 = _mm512_and_si512(d1lo, m44);
  d2lo = _mm512_add_epi64(d2lo, _mm512_add_epi64(_mm512_srli_epi64(d1lo, 44), _mm512_slli_epi64(d1hi, 8)));
  h.l2 = _mm512_and_si512(d2lo, m42);
  // Above 2^130 comes back times 5 (hi·2^52 of d2 is hi·2^10 at 2^130).
  const __m512i c = _mm512_add_epi64(_mm512_srli_epi64(d2lo, 42), _mm512_slli_epi64(d2hi, 10));
  h.l0 = _mm512_add_epi64(h.l0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  h.l1 = _mm512_add_epi64(h.l1, _mm512_srli_epi64(h.l0, 44));
  h.l0 = _mm512_and_si512(h.l0, m44);
  return h;
}

VEK_IFMA inline VecLimbs load_powers(const Limbs* p) {  // p[0..7] → lanes 0..7
  alignas(64) uint64_t l0[8], l1[8], l2[8];
  for (int j = 0; j < 8; ++j) l0[j] = p[j].l0, l1[j] = p[j].l1, l2[j] = p[j].l2;
  return {_mm512_load_si512(l0), _mm512_load_si512(l1), _mm512_load_si512(l2)};
}

VEK_IFMA inline __m512i times20(__m512i v) {
  return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2));
}

VEK_IFMA inline VecLimbs times20(const VecLimbs& r) { return {r.l0, times20(r.l1), times20(r.l2)}; }

// Whole blocks m[0, groups·128) added to h.
VEK_IFMA void groups_ifma(Limbs& h, const uint8_t* m, std::size_t groups, const Limbs& r) {
  // r^1..r^4 one at a time, then r^5..r^8 as one eight-lane product r^(1..4)·r^4.
  Limbs low[8];
  low[0] = r;
  low[1] = mul_mod(r, r);
  low[2] = mul_mod(low[1], r);
  low[3] = mul_mod(low[1], low[1]);
  for (int j = 4; j < 8; ++j) low[j] = low[j - 4];
  Limbs fourth[8];
  for (Limbs& f : fourth) f = low[3];
  const VecLimbs low_v = load_powers(low), fourth_v = load_powers(fourth);
  sodium_memzero(low, sizeof low);
  sodium_memzero(fourth, sizeof fourth);
  const VecLimbs high = vec_mul_mod(low_v, fourth_v, times20(fourth_v));  // lanes 0..3: r^5..r^8
  // r_last lane j = r^(8-j): r^8..r^5 from high, r^4..r^1 from low; r8 = r^8 in every lane.
  const __m512i pick_last = _mm512_setr_epi64(3, 2, 1, 0, 11, 10, 9, 8);
  const __m512i pick_r8 = _mm512_set1_epi64(3);
  const VecLimbs r_last = {_mm512_permutex2var_epi64(high.l0, pick_last, low_v.l0),
                           _mm512_permutex2var_epi64(high.l1, pick_last, low_v.l1),
                           _mm512_permutex2var_epi64(high.l2, pick_last, low_v.l2)};
  const VecLimbs r8 = {_mm512_permutexvar_epi64(pick_r8, high.l0), _mm512_permutexvar_epi64(pick_r8, high.l1),
                       _mm512_permutexvar_epi64(pick_r8, high.l2)};
  const VecLimbs s8 = times20(r8), s_last = times20(r_last);

  const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
  const __m512i hibit = _mm512_set1_epi64(1LL << 40);
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  // h enters through lane 0, added to the first block.
  VecLimbs acc = {_mm512_setr_epi64(static_cast<long long>(h.l0), 0, 0, 0, 0, 0, 0, 0),
                  _mm512_setr_epi64(static_cast<long long>(h.l1), 0, 0, 0, 0, 0, 0, 0),
                  _mm512_setr_epi64(static_cast<long long>(h.l2), 0, 0, 0, 0, 0, 0, 0)};
  for (std::size_t g = 0; g < groups; ++g, m += 128) {
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    // unpack gives the blocks in lane order 0 4 1 5 2 6 3 7; the permutation puts block j in lane j.
    const __m512i t0 = _mm512_permutexvar_epi64(order, _mm512_unpacklo_epi64(a, b));
    const __m512i t1 = _mm512_permutexvar_epi64(order, _mm512_unpackhi_epi64(a, b));
    acc.l0 = _mm512_add_epi64(acc.l0, _mm512_and_si512(t0, m44));
    const __m512i mid = _mm512_or_si512(_mm512_srli_epi64(t0, 44), _mm512_slli_epi64(t1, 20));
    acc.l1 = _mm512_add_epi64(acc.l1, _mm512_and_si512(mid, m44));
    acc.l2 = _mm512_add_epi64(acc.l2, _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi64(t1, 24), m42), hibit));
    acc = g + 1 < groups ? vec_mul_mod(acc, r8, s8) : vec_mul_mod(acc, r_last, s_last);
  }
  // Eight lanes of under 2^45 each sum to under 2^48 per limb; carry back into 44/44/42.
  uint64_t h0 = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.l0));
  uint64_t h1 = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.l1));
  uint64_t h2 = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.l2));
  uint64_t c = h0 >> 44;
  h0 &= kMask44, h1 += c;
  c = h1 >> 44, h1 &= kMask44, h2 += c;
  c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
  c = h0 >> 44, h0 &= kMask44, h1 += c;
  h = {h0, h1, h2};
}

// From this many whole blocks on, the eight-lane code is faster despite working out r^2..r^8.
constexpr std::size_t kIfmaFromBytes = 256;

// h = (h + m)·r mod 2^130 - 5 over the pieces of one message.
class Accumulator {
 public:
  Accumulator(const uint8_t key[32], bool vector) : vector_(vector) {
    const uint64_t t0 = le64(key), t1 = le64(key + 8);
    r_ = {t0 & 0xffc0fffffffULL, ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL, (t1 >> 24) & 0x00ffffffc0fULL};
    pad0_ = le64(key + 16);
    pad1_ = le64(key + 24);
  }
  ~Accumulator() { sodium_memzero(this, sizeof *this); }
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  void update(const uint8_t* m, std::size_t n) {
    if (n == 0) return;
    if (leftover_) {
      const std::size_t want = std::min<std::size_t>(16 - leftover_, n);
      std::memcpy(buffer_ + leftover_, m, want);
      leftover_ += want;
      m += want;
      n -= want;
      if (leftover_ < 16) return;
      h_ = mul_mod(add(h_, block_limbs(buffer_, 1ULL << 40)), r_);
      leftover_ = 0;
    }
    if (vector_ && n >= kIfmaFromBytes) {
      const std::size_t groups = n / 128;
      groups_ifma(h_, m, groups, r_);
      m += groups * 128;
      n -= groups * 128;
    }
    for (; n >= 16; m += 16, n -= 16) h_ = mul_mod(add(h_, block_limbs(m, 1ULL << 40)), r_);
    if (n) std::memcpy(buffer_, m, n);
    leftover_ = n;
  }

  void finish(uint8_t out[16]) {
    if (leftover_) {
      buffer_[leftover_] = 1;
      std::memset(buffer_ + leftover_ + 1, 0, 16 - leftover_ - 1);
      h_ = mul_mod(add(h_, block_limbs(buffer_, 0)), r_);
    }
    uint64_t h0 = h_.l0, h1 = h_.l1, h2 = h_.l2, c;
    c = h1 >> 44, h1 &= kMask44, h2 += c;
    c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
    c = h0 >> 44, h0 &= kMask44, h1 += c;
    c = h1 >> 44, h1 &= kMask44, h2 += c;
    c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
    c = h0 >> 44, h0 &= kMask44, h1 += c;
    // h - p = h + 5 - 2^130: taken when it does not go negative.
    uint64_t g0 = h0 + 5;
    c = g0 >> 44, g0 &= kMask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44, g1 &= kMask44;
    const uint64_t g2 = h2 + c - (1ULL << 42);
    const uint64_t keep_g = (g2 >> 63) - 1;  // all ones when g2 did not borrow
    h0 = (h0 & ~keep_g) | (g0 & keep_g);
    h1 = (h1 & ~keep_g) | (g1 & keep_g);
    h2 = (h2 & ~keep_g) | (g2 & keep_g);
    // + pad, modulo 2^128.
    h0 += pad0_ & kMask44;
    c = h0 >> 44, h0 &= kMask44;
    h1 += (((pad0_ >> 44) | (pad1_ << 20)) & kMask44) + c;
    c = h1 >> 44, h1 &= kMask44;
    h2 += ((pad1_ >> 24) & kMask42) + c;
    h2 &= kMask42;
    const uint64_t lo = h0 | (h1 << 44), hi = (h1 >> 20) | (h2 << 24);
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
  }

 private:
  static Limbs add(const Limbs& a, const Limbs& b) { return {a.l0 + b.l0, a.l1 + b.l1, a.l2 + b.l2}; }

  bool vector_;
  Limbs r_;
  uint64_t pad0_, pad1_;
  Limbs h_ = {0, 0, 0};
  uint8_t buffer_[16] = {};
  std::size_t leftover_ = 0;
};

struct MacFree {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

// One OpenSSL Poly1305 context per thread; its final step clears the key it was given.
EVP_MAC_CTX* vector_context() {
  thread_local struct Context {
    std::unique_ptr<EVP_MAC, MacFree> alg{EVP_MAC_fetch(nullptr, "POLY1305", nullptr)};
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx{alg ? EVP_MAC_CTX_new(alg.get()) : nullptr};
  } c;
  return c.ctx.get();
}

bool tag_vector(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces) {
  EVP_MAC_CTX* c = vector_context();
  if (!c || EVP_MAC_init(c, key, 32, nullptr) != 1) return false;
  bool ok = true;
  for (const Piece& p : pieces)
    if (p.size) ok = ok && EVP_MAC_update(c, p.data, p.size) == 1;
  std::size_t written = 0;
  // Final runs on every path: it is what clears the key from the context.
  const bool finished = EVP_MAC_final(c, out, &written, 16) == 1 && written == 16;
  return ok && finished;
}

}  // namespace

void tag_scalar(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces) {
  Accumulator acc(key, false);
  for (const Piece& p : pieces) acc.update(p.data, p.size);
  acc.finish(out);
}

void tag(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces) {
  if (has_ifma()) {
    Accumulator acc(key, true);
    for (const Piece& p : pieces) acc.update(p.data, p.size);
    return acc.finish(out);
  }
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  if (total >= kVectorFrom && tag_vector(out, key, pieces)) return;
  tag_scalar(out, key, pieces);
}

}  // namespace poly1305
