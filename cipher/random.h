#pragma once
// Random sources of the ratchet cipher. Every draw comes from libsodium's generator (the
// system's entropy, reseeded by libsodium itself), so that no key of a chain can be recovered by
// searching a small seed space. Nothing in a file or on the wire depends on the generator.
#include <cstddef>
#include <cstdint>

// Ensures libsodium is initialised. Idempotent and safe to call from several threads; every
// function of this file calls it itself, so callers need not.
void ensure_sodium_ready();

// A uniformly distributed value in [0, n - 1], without modulo bias (libsodium's
// randombytes_uniform). n must be at least 1.
int arc4random_uniform_linux(uint32_t n);

// Fills out[0..n) with random bytes from a small per-thread pool that libsodium's randombytes_buf
// refills 256 bytes at a time. Every libsodium draw is a system call (over a microsecond on this
// platform), and each message needs eight janus characters and an eight-byte nonce; the pool
// turns those two calls per message into one call per dozens of messages. Bytes are wiped from
// the pool as they are handed out, and a forked child discards the pool it inherited, so no two
// processes ever hand out the same bytes.
void random_pool_bytes(uint8_t* out, std::size_t n);

// Fills out[0..n) with independent values uniform in [0, bound), 1 <= bound <= 256: the same
// distribution as n calls of arc4random_uniform_linux(bound), drawn from the pool above by
// rejection sampling.
void uniform_bytes(uint8_t* out, std::size_t n, unsigned bound);
