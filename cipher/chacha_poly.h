#pragma once
// ChaCha20-Poly1305 for the two hot constructions of the data path, computed with OpenSSL's
// vectorised ChaCha20 and Poly1305. The bytes are exactly libsodium's:
//
//   original (64-bit nonce, the layer-1 wrap):  keystream block 0 gives the Poly1305 key, the
//     message is XORed with blocks 1..; tag = Poly1305(le64(0) | c | le64(|c|))  (no data).
//   IETF (RFC 8439, 96-bit nonce, the payload seal): same block use with a 32-bit counter;
//     tag = Poly1305(c | zero padding to 16 | le64(0) | le64(|c|)).
//
// Every call re-keys a per-thread context and overwrites the key in it before returning (or, inside
// a KeepKeysUntilEnd scope, when the scope ends). Short
// messages (under 512 bytes), and every message when OpenSSL cannot provide the contexts, are
// computed by libsodium: the same construction, the same bytes.
#include <cstddef>
#include <cstdint>

namespace chacha_poly {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kOriginalNonceBytes = 8;
inline constexpr std::size_t kIetfNonceBytes = 12;

// Writes n + 16 bytes (ciphertext, tag) to `out`, which may equal `in`.
void seal_original(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t nonce[kOriginalNonceBytes],
                   const uint8_t key[kKeyBytes]);
void seal_ietf(uint8_t* out, const uint8_t* in, std::size_t n, const uint8_t nonce[kIetfNonceBytes],
               const uint8_t key[kKeyBytes]);

// Checks the tag of `sealed_len` bytes (ciphertext, tag) in constant time and only then writes the
// sealed_len - 16 plaintext bytes to `out` (which may equal `sealed`). False when the tag does not
// verify (the sealed_len - 16 bytes of `out` are then zeros) or there are fewer than 16 bytes
// (nothing written).
bool open_original(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len,
                   const uint8_t nonce[kOriginalNonceBytes], const uint8_t key[kKeyBytes]);
bool open_ietf(uint8_t* out, const uint8_t* sealed, std::size_t sealed_len, const uint8_t nonce[kIetfNonceBytes],
               const uint8_t key[kKeyBytes]);

// For tests: whether the OpenSSL path is available (false: libsodium computes everything).
bool accelerated();

// While one of these lives on a thread, the last key used stays in that thread's stream context
// until the outermost one ends, instead of being overwritten after every operation (which costs a
// quarter of a 1.5 KB seal). The data path holds one for each TUN batch and each link read, so a
// key outlives its message by at most the rest of that batch.
class KeepKeysUntilEnd {
 public:
  KeepKeysUntilEnd();
  ~KeepKeysUntilEnd();
  KeepKeysUntilEnd(const KeepKeysUntilEnd&) = delete;
  KeepKeysUntilEnd& operator=(const KeepKeysUntilEnd&) = delete;
};

}  // namespace chacha_poly
