// The vector ChaCha20-Poly1305 must give libsodium's bytes exactly (the layer-1 wrap and the
// payload seal are read by the other gateway and by older caches), in place or not, and must
// refuse every altered byte.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdint>
#include <vector>

#include "cipher/chacha20_stream.h"
#include "cipher/chacha_poly.h"
#include "cipher/poly1305.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n) randombytes_buf(b.data(), n);
  return b;
}

struct Construction {
  const char* name;
  std::size_t nonce_bytes;
  void (*seal)(uint8_t*, const uint8_t*, std::size_t, const uint8_t*, const uint8_t*);
  bool (*open)(uint8_t*, const uint8_t*, std::size_t, const uint8_t*, const uint8_t*);
  // libsodium's combined form of the same construction: the reference.
  int (*reference)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                   const unsigned char*, unsigned long long, const unsigned char*, const unsigned char*,
                   const unsigned char*);
};

const Construction kConstructions[] = {
    {"original", chacha_poly::kOriginalNonceBytes, chacha_poly::seal_original, chacha_poly::open_original,
     crypto_aead_chacha20poly1305_encrypt},
    {"ietf", chacha_poly::kIetfNonceBytes, chacha_poly::seal_ietf, chacha_poly::open_ietf,
     crypto_aead_chacha20poly1305_ietf_encrypt},
};

// Around every block and padding boundary, every boundary of the 8- and 16-block passes (block 0
// is the Poly1305 key's, so a pass of 8 ends at message byte 448, one of 16 at 960, then every
// 1024), the scalar/vector Poly1305 switch, and the sizes the data path handles.
const std::size_t kLengths[] = {0,   1,   15,  16,   17,   63,   64,   65,   127,  128,  129,  255,  256,  383,
                                384, 447, 448, 449,  511,  512,  575,  576,  959,  960,  961,  1000, 1400, 1550,
                                1983, 1984, 1985, 2047, 4096, 65535};

class ChachaPoly : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The tests below must exercise the vector path, not the fallback.
    ASSERT_TRUE(chacha_poly::accelerated());
  }
  void check_against_libsodium();
};

TEST_F(ChachaPoly, SealsLibsodiumsBytesAndOpensThem) {
  // With 16-block passes where the processor has them, and with 8-block passes only.
  for (const bool avx2_only : {false, true}) {
    SCOPED_TRACE(avx2_only ? "8-block passes" : "16-block passes");
    chacha20::limit_to_avx2(avx2_only);
    check_against_libsodium();
  }
  chacha20::limit_to_avx2(false);
}

void ChachaPoly::check_against_libsodium() {
  for (const Construction& c : kConstructions) {
    for (std::size_t n : kLengths) {
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(n));
      const Bytes key = random_bytes(32), nonce = random_bytes(c.nonce_bytes), msg = random_bytes(n);
      Bytes expected(n + 16);
      unsigned long long written = 0;
      c.reference(expected.data(), &written, msg.data(), n, nullptr, 0, nullptr, nonce.data(), key.data());

      Bytes sealed(n + 16);
      c.seal(sealed.data(), msg.data(), n, nonce.data(), key.data());
      EXPECT_EQ(sealed, expected);

      Bytes in_place = msg;
      in_place.resize(n + 16);
      c.seal(in_place.data(), in_place.data(), n, nonce.data(), key.data());
      EXPECT_EQ(in_place, expected);

      Bytes opened(n);
      ASSERT_TRUE(c.open(opened.data(), expected.data(), expected.size(), nonce.data(), key.data()));
      EXPECT_EQ(opened, msg);
      ASSERT_TRUE(c.open(in_place.data(), in_place.data(), in_place.size(), nonce.data(), key.data()));
      EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<long>(n)), msg);
    }
  }
}

TEST_F(ChachaPoly, RefusesAnyAlteredByteWrongKeyOrNonceAndLeavesNoPlaintext) {
  for (const Construction& c : kConstructions) {
    for (const std::size_t n : {std::size_t{100}, std::size_t{1000}}) {  // scalar and vector Poly1305
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(n));
      const Bytes key = random_bytes(32), nonce = random_bytes(c.nonce_bytes), msg = random_bytes(n);
      Bytes sealed(n + 16);
      c.seal(sealed.data(), msg.data(), n, nonce.data(), key.data());
      const Bytes untouched(n, 0xAA), zeros(n, 0);
      for (std::size_t at : {std::size_t{0}, n / 2, n - 1, n, n + 15}) {
        Bytes bad = sealed;
        bad[at] ^= 0x01;
        Bytes out = untouched;
        EXPECT_FALSE(c.open(out.data(), bad.data(), bad.size(), nonce.data(), key.data())) << "byte " << at;
        EXPECT_EQ(out, zeros);
      }
      Bytes other_key = key, other_nonce = nonce, out = untouched;
      other_key[31] ^= 0x80;
      other_nonce[0] ^= 0x01;
      EXPECT_FALSE(c.open(out.data(), sealed.data(), sealed.size(), nonce.data(), other_key.data()));
      EXPECT_FALSE(c.open(out.data(), sealed.data(), sealed.size(), other_nonce.data(), key.data()));
      EXPECT_EQ(out, zeros);
      // A shortened text is refused, including one shorter than a tag (nothing is written then).
      out = untouched;
      EXPECT_FALSE(c.open(out.data(), sealed.data(), sealed.size() - 1, nonce.data(), key.data()));
      out = untouched;
      EXPECT_FALSE(c.open(out.data(), sealed.data(), 15, nonce.data(), key.data()));
      EXPECT_EQ(out, untouched);
    }
  }
}

TEST(Poly1305, BothPathsGiveLibsodiumsTagForAnySplitOfTheMessage) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t n : kLengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes key = random_bytes(32), msg = random_bytes(n);
    uint8_t expected[16];
    crypto_onetimeauth_poly1305(expected, msg.data(), n, key.data());
    // Split so that the pieces straddle the 16-byte blocks differently.
    const std::size_t a = n / 3, b = n - a - (n > 5 ? 5 : 0);
    const uint8_t* p = msg.data();
    uint8_t scalar[16], chosen[16];
    poly1305::tag_scalar(scalar, key.data(), {{p, a}, {p + a, b - a}, {p + b, n - b}});
    poly1305::tag(chosen, key.data(), {{p, a}, {p + a, b - a}, {p + b, n - b}});
    EXPECT_EQ(Bytes(scalar, scalar + 16), Bytes(expected, expected + 16));
    EXPECT_EQ(Bytes(chosen, chosen + 16), Bytes(expected, expected + 16));
  }
  // Limbs at their largest: keys with every bit the clamp leaves, messages of 0xff blocks, and
  // many random keys over one length that has eight-lane groups and a scalar tail.
  std::vector<std::pair<Bytes, Bytes>> cases = {{Bytes(32, 0xff), Bytes(1024, 0xff)}, {Bytes(32, 0xff), Bytes(4111, 0xff)}};
  for (int i = 0; i < 200; ++i) cases.emplace_back(random_bytes(32), random_bytes(1777));
  for (const auto& [key, msg] : cases) {
    uint8_t expected[16], scalar[16], chosen[16];
    crypto_onetimeauth_poly1305(expected, msg.data(), msg.size(), key.data());
    poly1305::tag_scalar(scalar, key.data(), {{msg.data(), msg.size()}});
    poly1305::tag(chosen, key.data(), {{msg.data(), msg.size()}});
    EXPECT_EQ(Bytes(scalar, scalar + 16), Bytes(expected, expected + 16));
    EXPECT_EQ(Bytes(chosen, chosen + 16), Bytes(expected, expected + 16));
  }
}

}  // namespace
