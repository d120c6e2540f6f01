#pragma once
// The database key and its verifier file keyflag.txt:
//   line 1: 255 salt characters (a-z A-Z 0-9), then a line feed;
//   line 2: SHA-256(salt immediately followed by the key) as 64 lowercase hex digits, no line feed.
// The file is readable and writable by its owner only.
#include <cstddef>

constexpr std::size_t kKeyBufferSize = 256;  // the key lives in one buffer of this size

// The key dialogue: sets a new key when keyflag.txt is missing, otherwise verifies the typed key
// (with the growing waits and the "delete" purge). Leaves the accepted key in `key`.
void obtain_database_key(char (&key)[kKeyBufferSize]);

// Removes the eleven store files, keyflag.txt and ./config.txt (the purge after a wrong key).
void purge_everything();
