#include "cipher/poly1305.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace poly1305 {
namespace {

// From this many bytes on OpenSSL's Poly1305 is faster than the scalar code below despite its
// per-message set-up.
constexpr std::size_t kVectorFrom = 384;

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64: little-endian
  return v;
}

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kMask44 = 0xfffffffffffULL;
constexpr uint64_t kMask42 = 0x3ffffffffffULL;

// h = (h + m)·r mod 2^130 - 5 in three limbs of 44, 44 and 42 bits.
class Scalar {
 public:
  explicit Scalar(const uint8_t key[32]) {
    const uint64_t t0 = le64(key), t1 = le64(key + 8);
    r0_ = t0 & 0xffc0fffffffULL;
    r1_ = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    r2_ = (t1 >> 24) & 0x00ffffffc0fULL;
    pad0_ = le64(key + 16);
    pad1_ = le64(key + 24);
  }
  ~Scalar() {
    sodium_memzero(this, sizeof *this);
  }
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;

  void update(const uint8_t* m, std::size_t n) {
    if (n == 0) return;
    if (leftover_) {
      const std::size_t want = std::min<std::size_t>(16 - leftover_, n);
      std::memcpy(buffer_ + leftover_, m, want);
      leftover_ += want;
      m += want;
      n -= want;
      if (leftover_ < 16) return;
      blocks(buffer_, 16, 1ULL << 40);
      leftover_ = 0;
    }
    const std::size_t whole = n & ~std::size_t{15};
    blocks(m, whole, 1ULL << 40);
    m += whole;
    n -= whole;
    if (n) std::memcpy(buffer_, m, n);
    leftover_ = n;
  }

  void finish(uint8_t out[16]) {
    if (leftover_) {
      buffer_[leftover_] = 1;
      std::memset(buffer_ + leftover_ + 1, 0, 16 - leftover_ - 1);
      blocks(buffer_, 16, 0);
    }
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_, c;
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
    uint64_t g2 = h2 + c - (1ULL << 42);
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
  void blocks(const uint8_t* m, std::size_t n, uint64_t hibit) {
    const uint64_t s1 = r1_ * (5 << 2), s2 = r2_ * (5 << 2);
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    for (; n >= 16; m += 16, n -= 16) {
      const uint64_t t0 = le64(m), t1 = le64(m + 8);
      h0 += t0 & kMask44;
      h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
      h2 += ((t1 >> 24) & kMask42) | hibit;
      const u128 d0 = u128{h0} * r0_ + u128{h1} * s2 + u128{h2} * s1;
      u128 d1 = u128{h0} * r1_ + u128{h1} * r0_ + u128{h2} * s2;
      u128 d2 = u128{h0} * r2_ + u128{h1} * r1_ + u128{h2} * r0_;
      uint64_t c = static_cast<uint64_t>(d0 >> 44);
      h0 = static_cast<uint64_t>(d0) & kMask44;
      d1 += c;
      c = static_cast<uint64_t>(d1 >> 44);
      h1 = static_cast<uint64_t>(d1) & kMask44;
      d2 += c;
      c = static_cast<uint64_t>(d2 >> 42);
      h2 = static_cast<uint64_t>(d2) & kMask42;
      h0 += c * 5;
      c = h0 >> 44;
      h0 &= kMask44;
      h1 += c;
    }
    h0_ = h0, h1_ = h1, h2_ = h2;
  }

  uint64_t r0_, r1_, r2_, pad0_, pad1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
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
  Scalar s(key);
  for (const Piece& p : pieces) s.update(p.data, p.size);
  s.finish(out);
}

void tag(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces) {
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  if (total >= kVectorFrom && tag_vector(out, key, pieces)) return;
  tag_scalar(out, key, pieces);
}

}  // namespace poly1305
