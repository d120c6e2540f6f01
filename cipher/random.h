#pragma once
// Random sources of the ratchet cipher. Every draw comes from libsodium's generator (the
// system's entropy, reseeded by libsodium itself), so that no key of a chain can be recovered by
// searching a small seed space. Nothing in a file or on the wire depends on the generator.
#include <cstdint>

// Ensures libsodium is initialised. Idempotent and safe to call from several threads; every
// function of this file calls it itself, so callers need not.
void ensure_sodium_ready();

// A uniformly distributed value in [0, n - 1], without modulo bias. n must be at least 1.
int arc4random_uniform_linux(uint32_t n);
