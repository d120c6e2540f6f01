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

std::string Encrypt_L1(const std::string& plaintext, const std::string& key) {
  if (key.size() < kKey) throw std::invalid_argument("Key is too short!");
  ensure_sodium_ready();
  std::string sealed(kNonce + plaintext.size() + kTag, '\0');
  random_pool_bytes(bytes(sealed), kNonce);
  chacha_poly::seal_original(bytes(sealed) + kNonce, bytes(plaintext), plaintext.size(), bytes(sealed), bytes(key));
  return sealed;
}

std::string Decrypt_L1(const std::string& sealed, const std::string& key) {
  try {
    // A short key cannot have sealed anything; it is a failure like any other.
    if (sealed.size() < kNonce + kTag || key.size() < kKey)
      return "error";
    ensure_sodium_ready();
    std::string plain(sealed.size() - kNonce - kTag, '\0');
    if (!chacha_poly::open_original(bytes(plain), bytes(sealed) + kNonce, sealed.size() - kNonce, bytes(sealed),
                                    bytes(key)))
      return "error";
    return plain;
  } catch (...) {
    return "error";
  }
}
