#include "cipher/chacha_poly.h"

#include <sodium.h>

#include <cstring>

#include "cipher/chacha20_stream.h"
#include "cipher/poly1305.h"

namespace chacha_poly {
namespace {

// Layout of the Poly1305 input after the ciphertext.
enum class Layout { Original, Ietf };

// The vector path keeps block numbers in 32 bits; anything this large (which the data path never
// sees: packets and states are a few kilobytes) goes to libsodium.
constexpr std::size_t kMaxFast = std::size_t{1} << 30;

void le64(uint8_t out[8], uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool fast(std::size_t n) { return n <= kMaxFast && chacha20::available(); }

// ChaCha20's state words 12..15: a 32-bit block counter (0 here) and the 96-bit nonce. The
// original construction's 64-bit counter and 64-bit nonce are the same words with the counter's
// high word zero.
void make_iv(uint8_t iv[16], const uint8_t* nonce, Layout layout) {
  std::memset(iv, 0, 16);
  if (layout == Layout::Original)
    std::memcpy(iv + 8, nonce, kOriginalNonceBytes);
  else
    std::memcpy(iv + 4, nonce, kIetfNonceBytes);
}

void mac(const uint8_t poly_key[32], const uint8_t* ciphertext, std::size_t n, Layout layout,
         uint8_t tag[kTagBytes]) {
  static const uint8_t zeros[16] = {};
  uint8_t lengths[16];
  le64(lengths, 0);
  le64(lengths + 8, n);
  if (layout == Layout::Original)
    poly1305::tag(tag, poly_key, {{lengths, 8}, {ciphertext, n}, {lengths + 8, 8}});
  else
    poly1305::tag(tag, poly_key, {{ciphertext, n}, {zeros, (16 - n % 16) % 16}, {lengths, 16}});
}

void seal_fast(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t* nonce, const uint8_t* key,
               Layout layout) {
  uint8_t iv[16];
  make_iv(iv, nonce, layout);
  chacha20::MessageStream stream(key, iv, n);
  uint8_t poly_key[32];
  std::memcpy(poly_key, stream.block0(), sizeof poly_key);
  stream.xor_message(out, in);
  uint8_t tag[kTagBytes];
  mac(poly_key, out, n, layout, tag);
  sodium_memzero(poly_key, sizeof poly_key);
  std::memcpy(out + n, tag, kTagBytes);
}

bool open_fast(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len, const uint8_t* nonce,
               const uint8_t* key, Layout layout) {
  const std::size_t n = sealed_len - kTagBytes;
  uint8_t iv[16];
  make_iv(iv, nonce, layout);
  chacha20::MessageStream stream(key, iv, n);
  uint8_t tag[kTagBytes];
  mac(stream.block0(), sealed, n, layout, tag);  // before any byte of out is written: out may be sealed
  const bool genuine = crypto_verify_16(tag, sealed + n) == 0;
  if (genuine)
    stream.xor_message(out, sealed);
  else
    sodium_memzero(out, n);  // as libsodium leaves it
  return genuine;
}

}  // namespace

void seal_original(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t nonce[kOriginalNonceBytes],
                   const uint8_t key[kKeyBytes]) {
  if (fast(n)) return seal_fast(out, in, n, nonce, key, Layout::Original);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, key);
}

void seal_ietf(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t nonce[kIetfNonceBytes],
               const uint8_t key[kKeyBytes]) {
  if (fast(n)) return seal_fast(out, in, n, nonce, key, Layout::Ietf);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, in, n, nullptr, 0, nullptr, nonce, key);
}

bool open_original(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len,
                   const uint8_t nonce[kOriginalNonceBytes], const uint8_t key[kKeyBytes]) {
  if (sealed_len < kTagBytes) return false;
  if (fast(sealed_len - kTagBytes)) return open_fast(out, sealed, sealed_len, nonce, key, Layout::Original);
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_decrypt(out, &written, nullptr, sealed, sealed_len, nullptr, 0, nonce, key) == 0;
}

bool open_ietf(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len, const uint8_t nonce[kIetfNonceBytes],
               const uint8_t key[kKeyBytes]) {
  if (sealed_len < kTagBytes) return false;
  if (fast(sealed_len - kTagBytes)) return open_fast(out, sealed, sealed_len, nonce, key, Layout::Ietf);
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed, sealed_len, nullptr, 0, nonce,
                                                   key) == 0;
}

bool accelerated() { return chacha20::available(); }

}  // namespace chacha_poly
