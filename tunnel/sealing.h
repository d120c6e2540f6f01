#pragma once
// Payload sealing: IETF ChaCha20-Poly1305 (RFC 8439) under the one-time per-message key, with a
// fresh random 12-byte nonce per message and no associated data. Sealed bytes are the ciphertext
// followed by the 16-byte tag.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr std::size_t kSealKeyBytes = crypto_aead_chacha20poly1305_ietf_KEYBYTES;
inline constexpr std::size_t kSealNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
inline constexpr std::size_t kSealTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(kSealKeyBytes == 32 && kSealNonceBytes == 12 && kSealTagBytes == 16);

// Releases guarded memory; sodium_free wipes it before unmapping.
struct SodiumFree {
  void operator()(uint8_t* p) const noexcept { sodium_free(p); }
};

struct EncryptedPayload {
  // The sealed bytes (plaintext length + 16) in guarded memory, or null when they could not be
  // allocated; test it before using the other fields.
  std::unique_ptr<uint8_t[], SodiumFree> ciphertext;
  uint8_t nonce[kSealNonceBytes] = {};
  uint64_t ciphertext_len = 0;
};

// Seals `len` bytes under `key` with a fresh nonce. On allocation failure prints
// "Memory allocation for ciphertext failed.\n" on standard error and returns a null ciphertext.
EncryptedPayload encryptWithChaCha20Poly1305(const uint8_t* plaintext, std::size_t len,
                                             const uint8_t key[kSealKeyBytes]);

// Opens `len` sealed bytes into `out`, which must hold len - 16 bytes. Returns the plaintext
// length; -1 when the tag does not verify (also for fewer than 16 bytes), printing
// "Tag verification failed. The data may have been tampered with."; -2 when the plaintext would be
// 2^31 bytes or more, printing "Decrypted length is too large to handle.".
int64_t decryptWithChaCha20Poly1305(const uint8_t* sealed, std::size_t len, const uint8_t nonce[kSealNonceBytes],
                                    const uint8_t key[kSealKeyBytes], uint8_t* out);

// The send path's form: seals `len` bytes of `in` straight into `out` (room for len + 16 bytes;
// `out` may be `in` itself for sealing in place) with a fresh nonce written to `nonce_out`.
// Allocates nothing. False only when `len` exceeds what the construction can seal.
bool seal_into(uint8_t* out, uint8_t nonce_out[kSealNonceBytes], const uint8_t* in, std::size_t len,
               const uint8_t key[kSealKeyBytes]);
