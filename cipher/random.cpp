#include "cipher/random.h"

#include <sodium.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>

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

namespace {

// The pool of one thread: `avail` unread bytes at the end of `bytes`; everything before them has
// been handed out and wiped.
struct RandomPool {
  unsigned char bytes[4096];  // one getrandom call per ~100 messages
  std::size_t avail = 0;
  ~RandomPool() { sodium_memzero(bytes, sizeof(bytes)); }
};

thread_local RandomPool pool;

// In a forked child, the forking thread (the only one left) drops what its parent still held.
void discard_pool_in_child() {
  sodium_memzero(pool.bytes, sizeof(pool.bytes));
  pool.avail = 0;
}

void register_fork_handler() {
  static const bool registered = pthread_atfork(nullptr, nullptr, discard_pool_in_child) == 0;
  if (!registered) std::abort();
}

}  // namespace

void random_pool_bytes(uint8_t* out, std::size_t n) {
  ensure_sodium_ready();
  register_fork_handler();
  while (n > 0) {
    if (pool.avail == 0) {
      randombytes_buf(pool.bytes, sizeof(pool.bytes));
      pool.avail = sizeof(pool.bytes);
    }
    const std::size_t take = n < pool.avail ? n : pool.avail;
    unsigned char* from = pool.bytes + sizeof(pool.bytes) - pool.avail;
    std::memcpy(out, from, take);
    sodium_memzero(from, take);
    pool.avail -= take;
    out += take;
    n -= take;
  }
}

void uniform_bytes(uint8_t* out, std::size_t n, unsigned bound) {
  if (bound <= 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  // Rejection sampling: bytes at or above the largest multiple of `bound` are dropped, so every
  // accepted byte mod `bound` is exactly uniform.
  const unsigned limit = 256u - 256u % bound;
  uint8_t buf[16];
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = n - got < sizeof(buf) ? n - got : sizeof(buf);
    random_pool_bytes(buf, want);
    for (std::size_t i = 0; i < want; ++i) {
      if (buf[i] < limit) out[got++] = static_cast<uint8_t>(buf[i] % bound);
    }
  }
  sodium_memzero(buf, sizeof(buf));
}
