#pragma once
// Poly1305 over a message given in a few pieces (the AEAD constructions authenticate the
// ciphertext together with length fields and padding that are not stored next to it). Short
// messages are computed here with 64-bit limbs; long ones with OpenSSL's vectorised Poly1305,
// whose fixed cost per message is paid back from a few hundred bytes on.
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

// The same with 64-bit limbs only, for tests that compare the two paths.
void tag_scalar(uint8_t out[16], const uint8_t key[32], std::initializer_list<Piece> pieces);

}  // namespace poly1305
