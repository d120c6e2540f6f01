#pragma once
// Poly1305 over a message given in a few pieces (the AEAD constructions authenticate the
// ciphertext together with length fields and padding that are not stored next to it). Limbs of
// 44, 44 and 42 bits; from 256 bytes on, eight blocks at a time with AVX-512 IFMA where the
// processor has it (elsewhere long messages go to OpenSSL's Poly1305).
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace poly1305 {

struct Piece {
  const uint8_t* data;
  std::size_t size;
};

// The 16-byte tag of the concatenated pieces under a one-time 32-byte key. The key's traces are
// wiped from this code's own memory before it returns.
void tag(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces);

// The same one block at a time, for tests that compare the paths.
void tag_scalar(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces);

}  // namespace poly1305
