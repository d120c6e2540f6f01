// Payload sealing: round trips through both sealing forms, an independent construction of the
// RFC 8439 AEAD (no associated data) as reference, fresh nonces, and refusal of any alteration.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/sealing.h"

namespace {

// Tests ChaCha20-Poly1305 sealing through two entry points: encryptWithChaCha20Poly1305 returns an
// owned buffer with its nonce, and seal_into writes into a caller's frame and nonce. Each sealed
// output is compared byte for byte with reference_seal, which is built from libsodium's raw
// ChaCha20 and Poly1305 calls, and is then opened again with decryptWithChaCha20Poly1305. Further
// tests check that two sealings of the same input differ, and that any flipped bit, changed key or
// truncation is refused with kTagMessage printed on stdout. kTagMessage is the exact printed text,
// trailing newline included. The global environment runs sodium_init before any test.
constexpr const char* kTagMessage = "Tag verification failed. The data may have been tampered with.\n";

struct SodiumReady : ::testing::Environment {
  // sodium_init returns 0, returns 1 when already initialised, and returns -1 on failure, so only
  // a negative value stops the tests.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};
// gtest takes ownership of the environment. Binding the result to a namespace-scope constant
// registers it during static initialisation, before RUN_ALL_TESTS.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SodiumReady);

std::vector<uint8_t> random_bytes(std::size_t n) {
  std::vector<uint8_t> v(n);
  // For n = 0 the vector may have no storage, so the fill is skipped.
  if (n) randombytes_buf(v.data(), n);
  return v;
}

// RFC 8439 section 2.8 built from the raw primitives: ChaCha20 block 0 gives the Poly1305 key,
// blocks from counter 1 encrypt, the tag covers pad16(ciphertext) || le64(0) || le64(len).
std::vector<uint8_t> reference_seal(const std::vector<uint8_t>& pt, const uint8_t nonce[12], const uint8_t key[32]) {
  std::vector<uint8_t> out(pt.size() + 16);
  // Keystream from block counter 1 encrypts, while block 0 is kept for the Poly1305 key. Empty
  // plaintext needs no keystream.
  if (!pt.empty()) crypto_stream_chacha20_ietf_xor_ic(out.data(), pt.data(), pt.size(), nonce, 1, key);
  uint8_t block0[64] = {};
  // Only the first 32 bytes of this block serve as the one-time Poly1305 key.
  crypto_stream_chacha20_ietf(block0, sizeof block0, nonce, key);
  std::vector<uint8_t> mac_data(out.begin(), out.begin() + static_cast<long>(pt.size()));
  // Pads the ciphertext with zeros to a multiple of 16: 17 bytes become 32, while 16 stay 16 and 0
  // stay 0.
  mac_data.resize((pt.size() + 15) / 16 * 16, 0);
  uint8_t lengths[16] = {};
  uint64_t len = pt.size();
  // The first 8 bytes stay zero as the associated-data length. The last 8 hold the ciphertext
  // length little-endian; for example, 1500 gives DC 05 followed by zeros.
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(len >> (8 * i));
  mac_data.insert(mac_data.end(), lengths, lengths + 16);
  // The 16-byte tag goes right after the ciphertext, matching the layout of sealed.ciphertext.
  crypto_onetimeauth_poly1305(out.data() + pt.size(), mac_data.data(), mac_data.size(), block0);
  sodium_memzero(block0, sizeof block0);
  return out;
}

TEST(Sealing, SealsLikeTheReferenceAndOpensAgain) {
  // The lengths straddle the 16-byte Poly1305 block and the 64-byte ChaCha20 block, plus two
  // larger payloads.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1500u, 3956u}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> key = random_bytes(32);
    const std::vector<uint8_t> pt = random_bytes(len);

    EncryptedPayload sealed = encryptWithChaCha20Poly1305(pt.data(), pt.size(), key.data());
    ASSERT_NE(sealed.ciphertext, nullptr);
    ASSERT_EQ(sealed.ciphertext_len, len + 16);
    // The reference must use the nonce this sealing chose, since every call draws a new one.
    const std::vector<uint8_t> expect = reference_seal(pt, sealed.nonce, key.data());
    EXPECT_EQ(0, std::memcmp(sealed.ciphertext.get(), expect.data(), expect.size()));

    std::vector<uint8_t> opened(len + 16, 0xAA);  // callers allocate the sealed length
    // The return value is the plaintext length.
    EXPECT_EQ(static_cast<int64_t>(len), decryptWithChaCha20Poly1305(sealed.ciphertext.get(), sealed.ciphertext_len,
                                                                     sealed.nonce, key.data(), opened.data()));
    // memcmp is skipped for the empty case.
    EXPECT_EQ(0, len ? std::memcmp(opened.data(), pt.data(), len) : 0);

    // The send path's form, sealing in place in a frame-sized buffer.
    std::vector<uint8_t> frame(pt);
    frame.resize(len + 16);
    uint8_t nonce[12];
    // Output and input are the same buffer, so this seals in place. The frame already has room for
    // the 16-byte tag.
    ASSERT_TRUE(seal_into(frame.data(), nonce, frame.data(), len, key.data()));
    EXPECT_EQ(frame, reference_seal(pt, nonce, key.data()));
  }
}

TEST(Sealing, EmptyPlaintextIsTheTagAlone) {
  const std::vector<uint8_t> key = random_bytes(32);
  EncryptedPayload sealed = encryptWithChaCha20Poly1305(nullptr, 0, key.data());
  ASSERT_NE(sealed.ciphertext, nullptr);
  EXPECT_EQ(sealed.ciphertext_len, 16u);
  uint8_t out[16];
  // Opening the 16-byte tag alone yields 0 bytes of plaintext.
  EXPECT_EQ(0, decryptWithChaCha20Poly1305(sealed.ciphertext.get(), 16, sealed.nonce, key.data(), out));
}

TEST(Sealing, EverySealingTakesAFreshNonce) {
  const std::vector<uint8_t> key = random_bytes(32);
  const std::vector<uint8_t> pt = random_bytes(100);
  EncryptedPayload a = encryptWithChaCha20Poly1305(pt.data(), pt.size(), key.data());
  EncryptedPayload b = encryptWithChaCha20Poly1305(pt.data(), pt.size(), key.data());
  // With the same key and plaintext, only the nonce can make the two sealings differ.
  EXPECT_NE(0, std::memcmp(a.nonce, b.nonce, 12));
  EXPECT_NE(0, std::memcmp(a.ciphertext.get(), b.ciphertext.get(), pt.size() + 16));

  uint8_t n1[12], n2[12];
  std::vector<uint8_t> f1(pt.size() + 16), f2(pt.size() + 16);
  seal_into(f1.data(), n1, pt.data(), pt.size(), key.data());
  seal_into(f2.data(), n2, pt.data(), pt.size(), key.data());
  EXPECT_NE(0, std::memcmp(n1, n2, 12));
  EXPECT_NE(f1, f2);
}

// Opens with one thing altered and expects the refusal and its message.
void expect_refused(const std::vector<uint8_t>& sealed, const uint8_t* nonce, const uint8_t* key) {
  // The output buffer is larger than the sealed input, so a refusal cannot come from a short
  // buffer.
  std::vector<uint8_t> out(sealed.size() + 16);
  ::testing::internal::CaptureStdout();
  // Stdout is captured because a refusal is reported by printing kTagMessage there.
  const int64_t r = decryptWithChaCha20Poly1305(sealed.data(), sealed.size(), nonce, key, out.data());
  EXPECT_EQ(r, -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kTagMessage);
}

TEST(Sealing, AnyAlterationIsRefusedWithTheTagMessage) {
  const std::vector<uint8_t> key = random_bytes(32);
  const std::vector<uint8_t> pt = random_bytes(40);
  EncryptedPayload p = encryptWithChaCha20Poly1305(pt.data(), pt.size(), key.data());
  const std::vector<uint8_t> sealed(p.ciphertext.get(), p.ciphertext.get() + p.ciphertext_len);

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE("sealed byte " + std::to_string(i));
    std::vector<uint8_t> bad = sealed;
    // Flips one bit per byte across ciphertext and tag, cycling through bits 0 to 7 by position.
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    expect_refused(bad, p.nonce, key.data());
  }
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE("nonce byte " + std::to_string(i));
    uint8_t nonce[12];
    std::memcpy(nonce, p.nonce, 12);
    // Flipping the top bit of one nonce byte changes both the keystream and the Poly1305 key.
    nonce[i] ^= 0x80;
    expect_refused(sealed, nonce, key.data());
  }
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE("key byte " + std::to_string(i));
    std::vector<uint8_t> k = key;
    // Flipping the low bit of one key byte must be enough to fail the tag check.
    k[i] ^= 0x01;
    expect_refused(sealed, p.nonce, k.data());
  }
  // Cut short, down to less than a tag.
  for (std::size_t keep : {sealed.size() - 1, std::size_t{16}, std::size_t{15}, std::size_t{0}}) {
    SCOPED_TRACE("kept " + std::to_string(keep));
    // Keeping 16 bytes leaves what would be a tag for empty plaintext, while 15 and 0 leave less
    // than a tag.
    expect_refused(std::vector<uint8_t>(sealed.begin(), sealed.begin() + static_cast<long>(keep)), p.nonce,
                   key.data());
  }
}

}  // namespace
