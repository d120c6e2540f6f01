#pragma once
// 64-bit FNV-1a (offset basis 14695981039346656037, prime 1099511628211), the audit record's hash
// of a sealed payload.
#include <cstddef>
#include <cstdint>

uint64_t fnv1a(const uint8_t* data, std::size_t size);

// The byte-at-a-time definition, kept as the reference the fast path is tested against.
uint64_t fnv1a_reference(const uint8_t* data, std::size_t size);
