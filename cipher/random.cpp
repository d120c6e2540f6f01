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
