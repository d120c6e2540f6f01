#pragma once
// Layer-1 wrapping: seals a text with libsodium's original ChaCha20-Poly1305 (64-bit nonce),
// without additional data. It protects pairing codes (under the pairing key) and every ratchet
// state held in the caches (its text form, under layer1Key).
//
// Sealed text, n + 24 bytes: bytes 0-7 a fresh random nonce, then the n ciphertext bytes and the
// 16-byte tag. The key is the first 32 bytes of the key text.
#include <string>

// Throws std::invalid_argument("Key is too short!") when the key has fewer than 32 bytes.
std::string Encrypt_L1(const std::string& plaintext, const std::string& key);

// The plaintext, or the five characters "error" for a text of 23 bytes or fewer, a failed tag
// check, or any other failure. Never throws.
std::string Decrypt_L1(const std::string& sealed, const std::string& key);

// The same two operations into a caller's string, whose capacity is reused (the data path's form:
// no allocation once the string has grown to a state's size). Decrypt_L1_into returns false when
// Decrypt_L1 would return "error"; `plain` then holds no plaintext. Encrypt_L1_into throws like
// Encrypt_L1.
void Encrypt_L1_into(const std::string& plaintext, const std::string& key, std::string& sealed);
bool Decrypt_L1_into(const std::string& sealed, const std::string& key, std::string& plain);
