// Layer-1 wrapping: round trips, the sealed layout (8-byte nonce, original 64-bit-nonce
// ChaCha20-Poly1305, no additional data) and every way an opening must fail.
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>
#include <stdexcept>
#include <string>

#include "cipher/layer1.h"

namespace {

// Fills n bytes from libsodium's random generator, so keys and texts may contain any byte, zeros
// included.
std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

class Layer1 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  // 32 bytes is the ChaCha20-Poly1305 key length; the tests below shorten it to 31 to reach the
  // short-key paths.
  const std::string key = random_text(32);
};

TEST_F(Layer1, RoundTripsAnyText) {
  const std::string texts[] = {"", "a", "error", random_text(49), std::string(1000, '\0'), random_text(4000),
                               "1,NULL,ABCDEFGH,1,-123,0,"};
  for (const auto& text : texts) {
    const std::string sealed = Encrypt_L1(text, key);
    // The 24 extra bytes are the 8-byte nonce plus the 16-byte Poly1305 tag, so "error" (5 bytes)
    // seals to 29.
    EXPECT_EQ(sealed.size(), text.size() + 24);
    EXPECT_EQ(Decrypt_L1(sealed, key), text);
  }
  // Only the first 32 bytes of the key text are the key.
  const std::string sealed = Encrypt_L1("state", key + "extra");
  EXPECT_EQ(Decrypt_L1(sealed, key), "state");
}

TEST_F(Layer1, EmptyPlaintextSealsTo24Bytes) {
  const std::string sealed = Encrypt_L1("", key);
  EXPECT_EQ(sealed.size(), 24u);
  EXPECT_EQ(Decrypt_L1(sealed, key), "");
}

TEST_F(Layer1, EveryCallDrawsAFreshNonce) {
  std::set<std::string> seen, nonces;
  for (int i = 0; i < 100; ++i) {
    const std::string sealed = Encrypt_L1("same text", key);
    seen.insert(sealed);
    // The first 8 bytes of a sealed text are its nonce, so 100 distinct prefixes show that each
    // call draws a new one.
    nonces.insert(sealed.substr(0, 8));
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(nonces.size(), 100u);
}

TEST_F(Layer1, LayoutIsNonceThenOriginalConstructionCiphertext) {
  const std::string text = "chain code text";
  const std::string sealed = Encrypt_L1(text, key);
  std::string plain(text.size(), '\0');
  unsigned long long n = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  // Opens with libsodium's original construction directly: nonce at s, ciphertext and tag from s +
  // 8, no additional data. Success proves the layout.
  ASSERT_EQ(crypto_aead_chacha20poly1305_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
                                                 s + 8, sealed.size() - 8, nullptr, 0, s,
                                                 reinterpret_cast<const unsigned char*>(key.data())),
            0);
  EXPECT_EQ(plain, text);
}

TEST_F(Layer1, FailuresAllReadError) {
  const std::string sealed = Encrypt_L1("a ratchet state", key);
  std::string other = key;
  // Flipping one bit of the last key byte must be enough to make opening fail.
  other[31] ^= 1;
  EXPECT_EQ(Decrypt_L1(sealed, other), "error");
  // Flips a bit in each byte in turn (nonce, ciphertext and tag alike); each change must be
  // caught.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] ^= 0x20;
    ASSERT_EQ(Decrypt_L1(changed, key), "error") << "byte " << i;
  }
  // Anything under 24 bytes cannot hold a nonce and a tag.
  for (std::size_t n = 0; n <= 23; ++n) EXPECT_EQ(Decrypt_L1(sealed.substr(0, n), key), "error") << n;
  EXPECT_EQ(Decrypt_L1(sealed.substr(0, sealed.size() - 1), key), "error");
  // Opening reports a short key as "error", while sealing throws (see the last test).
  EXPECT_EQ(Decrypt_L1(sealed, key.substr(0, 31)), "error");  // too short to be the key
}

TEST_F(Layer1, IntoFormsReuseAStringAndAgreeWithTheReturningForms) {
  // A buffer that held a longer text before: only the new text's bytes count.
  std::string sealed(5000, 'x'), plain(5000, 'y');
  for (const std::string& text : {random_text(1500), std::string(), random_text(33)}) {
    Encrypt_L1_into(text, key, sealed);
    EXPECT_EQ(sealed.size(), text.size() + 24);
    EXPECT_EQ(Decrypt_L1(sealed, key), text);
    ASSERT_TRUE(Decrypt_L1_into(Encrypt_L1(text, key), key, plain));
    EXPECT_EQ(plain, text);
  }
  std::string changed = Encrypt_L1("a ratchet state", key);
  changed[10] ^= 1;
  EXPECT_FALSE(Decrypt_L1_into(changed, key, plain));
  EXPECT_EQ(plain.find("ratchet"), std::string::npos);  // nothing of the plaintext is left
  EXPECT_FALSE(Decrypt_L1_into(changed.substr(0, 23), key, plain));
  EXPECT_THROW(Encrypt_L1_into("x", key.substr(0, 31), sealed), std::invalid_argument);
}

TEST_F(Layer1, ShortKeyIsRefusedBySealing) {
  try {
    Encrypt_L1("x", key.substr(0, 31));
    FAIL() << "sealed under a 31-byte key";
  } catch (const std::invalid_argument& e) {
    // The exact message is checked, not just the exception type.
    EXPECT_STREQ(e.what(), "Key is too short!");
  }
  EXPECT_NO_THROW(Encrypt_L1("x", key.substr(0, 32)));
}

}  // namespace
