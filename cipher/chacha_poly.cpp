#include "cipher/chacha_poly.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace chacha_poly {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};

// One ChaCha20 stream context and one Poly1305 context per thread, made on first use. Between
// calls both hold no key: the stream is re-keyed with zeros and Poly1305's final step clears it.
struct Contexts {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> stream;
  std::unique_ptr<EVP_MAC, MacFree> poly_alg;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> poly;
  bool ready = false;
  int sessions = 0;    // KeepKeysUntilEnd scopes alive on this thread
  bool keyed = false;  // the stream holds a key that end() has not yet overwritten

  Contexts() {
    stream.reset(EVP_CIPHER_CTX_new());
    poly_alg.reset(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    if (poly_alg) poly.reset(EVP_MAC_CTX_new(poly_alg.get()));
    ready = stream && poly && EVP_EncryptInit_ex(stream.get(), EVP_chacha20(), nullptr, nullptr, nullptr) == 1;
  }
};

Contexts& contexts() {
  thread_local Contexts c;
  return c;
}

// Layout of the Poly1305 input after the ciphertext.
enum class Layout { Original, Ietf };

// The largest message the OpenSSL path takes (its lengths are int); anything larger goes to
// libsodium, which the data path never needs (packets and states are a few kilobytes).
constexpr std::size_t kMaxFast = INT_MAX / 2;
// Below this OpenSSL's per-call set-up (parameter lookups, short-input code paths) costs more than
// its faster kernels save; libsodium computes the same bytes there.
constexpr std::size_t kMinFast = 512;

void le64(uint8_t out[8], uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ChaCha20's 16-byte IV as OpenSSL takes it: a 32-bit little-endian block counter (0 here) and
// the 96-bit nonce. The original construction's 64-bit counter and 64-bit nonce are the same state
// words with the counter's high word zero.
void make_iv(uint8_t iv[16], const uint8_t* nonce, Layout layout) {
  std::memset(iv, 0, 16);
  if (layout == Layout::Original)
    std::memcpy(iv + 8, nonce, kOriginalNonceBytes);
  else
    std::memcpy(iv + 4, nonce, kIetfNonceBytes);
}

// Keys the stream, takes keystream block 0 as the Poly1305 key (the stream then stands at block 1,
// where the message starts) and keys Poly1305 with it.
bool begin(Contexts& c, const uint8_t* nonce, Layout layout, const uint8_t key[kKeyBytes]) {
  uint8_t iv[16];
  make_iv(iv, nonce, layout);
  uint8_t block0[64] = {};
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c.stream.get(), nullptr, nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(c.stream.get(), block0, &len, block0, sizeof block0) == 1 && len == 64 &&
            EVP_MAC_init(c.poly.get(), block0, kKeyBytes, nullptr) == 1;
  sodium_memzero(block0, sizeof block0);
  return ok;
}

// Overwrites the stream's key and counter with zeros.
void wipe_stream(Contexts& c) {
  static const uint8_t zeros[32] = {};
  EVP_EncryptInit_ex(c.stream.get(), nullptr, nullptr, zeros, zeros);
  c.keyed = false;
}

// The end of one operation: the key goes at once, or with the enclosing scope.
void end(Contexts& c) {
  c.keyed = true;
  if (c.sessions == 0) wipe_stream(c);
}

bool mac(Contexts& c, const uint8_t* ciphertext, std::size_t n, Layout layout, uint8_t tag[kTagBytes]) {
  static const uint8_t zeros[16] = {};
  uint8_t lengths[16];
  le64(lengths, 0);
  le64(lengths + 8, n);
  EVP_MAC_CTX* p = c.poly.get();
  bool ok = true;
  if (layout == Layout::Original) {
    ok = EVP_MAC_update(p, lengths, 8) == 1 && EVP_MAC_update(p, ciphertext, n) == 1 &&
         EVP_MAC_update(p, lengths + 8, 8) == 1;
  } else {
    ok = EVP_MAC_update(p, ciphertext, n) == 1 && (n % 16 == 0 || EVP_MAC_update(p, zeros, 16 - n % 16) == 1) &&
         EVP_MAC_update(p, lengths, 16) == 1;
  }
  std::size_t written = 0;
  // Final is called on every path: it is what clears the Poly1305 key from the context.
  const bool finished = EVP_MAC_final(p, tag, &written, kTagBytes) == 1 && written == kTagBytes;
  return ok && finished;
}

// Once the contexts are keyed, OpenSSL fails only if it is broken; output may already be written
// (possibly over the input), so there is nothing sound to fall back to.
void must(bool ok) {
  if (!ok) std::abort();
}

void xor_stream(Contexts& c, uint8_t* out, const uint8_t* in, std::size_t n) {
  if (n == 0) return;
  int len = 0;
  must(EVP_EncryptUpdate(c.stream.get(), out, &len, in, static_cast<int>(n)) == 1 && static_cast<std::size_t>(len) == n);
}

bool seal_fast(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t* nonce, const uint8_t* key,
               Layout layout) {
  Contexts& c = contexts();
  if (!c.ready || n > kMaxFast || n < kMinFast) return false;
  if (!begin(c, nonce, layout, key)) {
    end(c);
    return false;
  }
  xor_stream(c, out, in, n);
  uint8_t tag[kTagBytes];
  must(mac(c, out, n, layout, tag));
  end(c);
  std::memcpy(out + n, tag, kTagBytes);
  return true;
}

// 1 opened, 0 tag refused, -1 the OpenSSL path could not run (libsodium decides then).
int open_fast(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len, const uint8_t* nonce,
              const uint8_t* key, Layout layout) {
  Contexts& c = contexts();
  const std::size_t n = sealed_len - kTagBytes;
  if (!c.ready || n > kMaxFast || n < kMinFast) return -1;
  if (!begin(c, nonce, layout, key)) {
    end(c);
    return -1;
  }
  uint8_t tag[kTagBytes];
  must(mac(c, sealed, n, layout, tag));
  const bool genuine = CRYPTO_memcmp(tag, sealed + n, kTagBytes) == 0;
  if (genuine)
    xor_stream(c, out, sealed, n);
  else
    sodium_memzero(out, n);  // as libsodium leaves it
  end(c);
  return genuine ? 1 : 0;
}

}  // namespace

void seal_original(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t nonce[kOriginalNonceBytes],
                   const uint8_t key[kKeyBytes]) {
  if (seal_fast(out, in, n, nonce, key, Layout::Original)) return;
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, key);
}

void seal_ietf(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t nonce[kIetfNonceBytes],
               const uint8_t key[kKeyBytes]) {
  if (seal_fast(out, in, n, nonce, key, Layout::Ietf)) return;
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, key);
}

bool open_original(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len,
                   const uint8_t nonce[kOriginalNonceBytes], const uint8_t key[kKeyBytes]) {
  if (sealed_len < kTagBytes) return false;
  const int fast = open_fast(out, sealed, sealed_len, nonce, key, Layout::Original);
  if (fast >= 0) return fast == 1;
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_decrypt(out, &written, nullptr, sealed, sealed_len, nullptr, 0, nonce, key) == 0;
}

bool open_ietf(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len, const uint8_t nonce[kIetfNonceBytes],
               const uint8_t key[kKeyBytes]) {
  if (sealed_len < kTagBytes) return false;
  const int fast = open_fast(out, sealed, sealed_len, nonce, key, Layout::Ietf);
  if (fast >= 0) return fast == 1;
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed, sealed_len, nullptr, 0, nonce,
                                                   key) == 0;
}

bool accelerated() { return contexts().ready; }

KeepKeysUntilEnd::KeepKeysUntilEnd() { ++contexts().sessions; }

KeepKeysUntilEnd::~KeepKeysUntilEnd() {
  Contexts& c = contexts();
  if (--c.sessions == 0 && c.keyed) wipe_stream(c);
}

}  // namespace chacha_poly
