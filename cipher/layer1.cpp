/*
 * Seals and opens texts with libsodium's original ChaCha20-Poly1305, keeping nonce, ciphertext and
 * tag together in one string. The _into forms do the work in a caller's string. Encrypt_L1 and
 * Decrypt_L1 wrap them, and Decrypt_L1 turns a false result or any exception into "error". Both
 * _into forms check sizes before ensure_sodium_ready, so a short key is rejected without touching
 * libsodium.
 */
#include "cipher/layer1.h"

#include <sodium.h>

#include <stdexcept>

#include "cipher/chacha_poly.h"
#include "cipher/random.h"

namespace {

constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_NPUBBYTES;  // 8
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ABYTES;       // 16
constexpr std::size_t kKey = crypto_aead_chacha20poly1305_KEYBYTES;     // 32
static_assert(kNonce == 8 && kTag == 16 && kKey == 32);

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

void Encrypt_L1_into(const std::string& plaintext, const std::string& key, std::string& sealed) {
  if (key.size() < kKey) throw std::invalid_argument("Key is too short!");
  ensure_sodium_ready();
  // The string is sized first so that the random nonce and the seal both write in place. The nonce
  // is then read back from the front of `sealed` as the seal's nonce argument.
  sealed.resize(kNonce + plaintext.size() + kTag);
  random_pool_bytes(bytes(sealed), kNonce);
  chacha_poly::seal_original(bytes(sealed) + kNonce, bytes(plaintext), plaintext.size(), bytes(sealed), bytes(key));
}

std::string Encrypt_L1(const std::string& plaintext, const std::string& key) {
  std::string sealed;
  Encrypt_L1_into(plaintext, key, sealed);
  return sealed;
}

bool Decrypt_L1_into(const std::string& sealed, const std::string& key, std::string& plain) {
  // A short key cannot have sealed anything; it is a failure like any other.
  if (sealed.size() < kNonce + kTag || key.size() < kKey) return false;
  ensure_sodium_ready();
  // A 40-byte sealed text leaves 40 - 8 - 16 = 16 plaintext bytes. The open call gets the
  // ciphertext and tag together, sealed.size() - 8 bytes.
  plain.resize(sealed.size() - kNonce - kTag);
  return chacha_poly::open_original(bytes(plain), bytes(sealed) + kNonce, sealed.size() - kNonce, bytes(sealed),
                                    bytes(key));
}

std::string Decrypt_L1(const std::string& sealed, const std::string& key) {
  try {
    std::string plain;
    if (!Decrypt_L1_into(sealed, key, plain)) return "error";
    return plain;
  } catch (...) {
    return "error";
  }
}
