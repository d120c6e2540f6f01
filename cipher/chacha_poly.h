#pragma once
// ChaCha20-Poly1305 for the two hot constructions of the data path, computed with vector
// ChaCha20 passes (cipher/chacha20_stream) and Poly1305 (cipher/poly1305). The bytes are exactly
// libsodium's:
//
//   original (64-bit nonce, the layer-1 wrap):  keystream block 0 gives the Poly1305 key, the
//     message is XORed with blocks 1..; tag = Poly1305(le64(0) | c | le64(|c|))  (no data).
//   IETF (RFC 8439, 96-bit nonce, the payload seal): same block use with a 32-bit counter;
//     tag = Poly1305(c | zero padding to 16 | le64(0) | le64(|c|)).
//
// Block 0 and the message's keystream come from the same passes, so a message costs one pass per
// 16 blocks (AVX-512) or 8 (AVX2) and nothing per call. Keystream and Poly1305 key are wiped before
// a call returns. On processors without AVX2, libsodium computes the same construction.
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

// For tests: whether the vector path runs here (false: libsodium computes everything).
bool accelerated();

}  // namespace chacha_poly
