#include "tunnel/sealing.h"

#include "cipher/chacha_poly.h"
#include "cipher/random.h"
#include "console/out.h"

namespace {
constexpr unsigned long long kMaxPlaintext = 2147483648ULL;  // 2^31: larger results are refused
}

bool seal_into(uint8_t* out, uint8_t nonce_out[kSealNonceBytes], const uint8_t* in, std::size_t len,
               const uint8_t key[kSealKeyBytes]) {
  if (len > crypto_aead_chacha20poly1305_ietf_messagebytes_max()) return false;
  // The nonce comes from the process's pool of libsodium random bytes: the same generator as a
  // direct randombytes_buf call, without a system call per message.
  random_pool_bytes(nonce_out, kSealNonceBytes);
  chacha_poly::seal_ietf(out, in, len, nonce_out, key);
  return true;
}

EncryptedPayload encryptWithChaCha20Poly1305(const uint8_t* plaintext, std::size_t len,
                                             const uint8_t key[kSealKeyBytes]) {
  EncryptedPayload result;
  // The length check also keeps len + 16 from wrapping around to a small allocation.
  if (len <= crypto_aead_chacha20poly1305_ietf_messagebytes_max())
    result.ciphertext.reset(static_cast<uint8_t*>(sodium_malloc(len + kSealTagBytes)));
  if (!result.ciphertext) {
    err_printf("Memory allocation for ciphertext failed.\n");
    return result;
  }
  seal_into(result.ciphertext.get(), result.nonce, plaintext, len, key);
  result.ciphertext_len = static_cast<uint64_t>(len) + kSealTagBytes;
  return result;
}

int64_t decryptWithChaCha20Poly1305(const uint8_t* sealed, std::size_t len, const uint8_t nonce[kSealNonceBytes],
                                    const uint8_t key[kSealKeyBytes], uint8_t* out) {
  // Fewer bytes than a tag cannot verify; the cipher is not even asked.
  if (len < kSealTagBytes || sealed == nullptr || len > crypto_aead_chacha20poly1305_ietf_messagebytes_max() ||
      !chacha_poly::open_ietf(out, sealed, len, nonce, key)) {
    con_puts("Tag verification failed. The data may have been tampered with.");
    return -1;
  }
  const unsigned long long opened = len - kSealTagBytes;
  if (opened >= kMaxPlaintext) {
    con_puts("Decrypted length is too large to handle.");
    return -2;
  }
  return static_cast<int64_t>(opened);
}
