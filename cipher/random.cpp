#include "cipher/random.h"

#include <sodium.h>

#include <cstdlib>

void ensure_sodium_ready() {
  // sodium_init is idempotent and thread-safe; a static makes later calls free. It fails only
  // when no entropy source can be opened, and then no key may be drawn at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

int arc4random_uniform_linux(uint32_t n) {
  ensure_sodium_ready();
  return static_cast<int>(randombytes_uniform(n));
}

void uniform_bytes(uint8_t* out, std::size_t n, unsigned bound) {
  ensure_sodium_ready();
  if (bound <= 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  // Rejection sampling: bytes at or above the largest multiple of `bound` are dropped, so every
  // accepted byte mod `bound` is exactly uniform. Each draw asks for a quarter more bytes than
  // still needed, so a second draw is rare.
  const unsigned limit = 256u - 256u % bound;
  unsigned char buf[64];
  std::size_t got = 0;
  while (got < n) {
    const std::size_t need = n - got;
    const std::size_t want = need + need / 4 + 4 < sizeof(buf) ? need + need / 4 + 4 : sizeof(buf);
    randombytes_buf(buf, want);
    for (std::size_t i = 0; i < want && got < n; ++i) {
      if (buf[i] < limit) out[got++] = static_cast<uint8_t>(buf[i] % bound);
    }
  }
  sodium_memzero(buf, sizeof(buf));
}
