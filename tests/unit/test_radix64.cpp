// Radix-64 number text and the uniform random source.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "cipher/radix64.h"
#include "cipher/random.h"

namespace {

// Checks the conversion between decimal digit text and base-64 digit text in three ways: against
// fixed tables, against a plain 128-bit integer reference, and by round trips. It then checks the
// uniform random source for range, even spread and fork behaviour. The conversion is exercised
// through encode_base64 and decode_base64, and also through the two single-digit step functions on
// their own. The random tests share nothing with the radix tests and can run in any order.
__extension__ typedef unsigned __int128 u128;

// Builds an n-digit decimal text whose first digit is 1 to 9. With no leading zero it must come
// back unchanged after encode and decode, which drop leading zeros as the "0064" and "AAAAB" table
// rows show.
std::string random_digits(std::mt19937_64& rng, std::size_t n) {
  std::string s(1, static_cast<char>('1' + rng() % 9));
  while (s.size() < n) s += static_cast<char>('0' + rng() % 10);
  return s;
}

// Base-64 positional text of a 128-bit value, computed with plain integer arithmetic.
std::string reference_encode(u128 v) {
  std::string s;
  // The do-while makes zero still yield one character: v = 0 gives "A".
  do {
    // Each pass prepends the least significant digit. For v = 4096 the passes give A, A, B, so the
    // text reads "BAA".
    s.insert(s.begin(), base64_chars[static_cast<std::size_t>(v % 64)]);
    v /= 64;
  } while (v > 0);
  return s;
}

TEST(Radix64, EncodeAndDecodeTables) {
  const std::pair<const char*, const char*> encodes[] = {
      {"0", "A"}, {"63", "/"},    {"64", "BA"},    {"0064", "BA"},
      {"", ""},   {"4095", "//"}, {"4096", "BAA"},
  };
  // Leading zeros are ignored ("0064" becomes "BA") and empty decimal text encodes to empty text.
  // 4096 = 64^2 needs three characters.
  for (const auto& [dec, enc] : encodes) EXPECT_EQ(encode_base64(dec), enc) << dec;
  const std::pair<const char*, const char*> decodes[] = {
      {"BA", "64"}, {"B", "1"}, {"AAAAB", "1"}, {"", "0"}, {"A", "0"}, {"//", "4095"},
  };
  // Decoding gives "0" for both empty text and "A". Leading "A" digits add nothing, so "AAAAB" is
  // 1.
  for (const auto& [enc, dec] : decodes) EXPECT_EQ(decode_base64(enc), dec) << enc;
}

TEST(Radix64, StepFunctions) {
  std::string t = "130";
  // 130 = 2 * 64 + 2, so the remainder is 2 and the text is replaced by the quotient "2".
  EXPECT_EQ(divideBy64AndGetRemainder(t), 2);
  EXPECT_EQ(t, "2");
  t = "63";
  EXPECT_EQ(divideBy64AndGetRemainder(t), 63);
  EXPECT_EQ(t, "");  // a zero quotient leaves the text empty
  // 2 * 64 + 5 = 133.
  EXPECT_EQ(multiplyBy64AndAdd("2", 5), "133");
  EXPECT_EQ(multiplyBy64AndAdd("0", 0), "0");
}

TEST(Radix64, AgreesWithIntegerArithmetic) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Shifting right by 0 to 127 bits spreads the values over every bit width. A shift of 127
    // leaves only the top bit, so v is 0 or 1 and the zero case gets covered.
    const u128 v = (static_cast<u128>(rng()) << 64 | rng()) >> (rng() % 128);
    std::string dec;
    for (u128 x = v; x > 0; x /= 10)
      dec.insert(dec.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
    // The loop writes nothing for v = 0, so zero is spelled as the single digit the encoder
    // expects.
    if (dec.empty()) dec = "0";
    ASSERT_EQ(encode_base64(dec), reference_encode(v)) << dec;
    ASSERT_EQ(decode_base64(reference_encode(v)), dec);
  }
}

TEST(Radix64, RoundTripsAndChainNumberWidth) {
  std::mt19937_64 rng(8);
  for (int i = 0; i < 500; ++i) {
    const std::string dec = random_digits(rng, 1 + rng() % 200);
    ASSERT_EQ(decode_base64(encode_base64(dec)), dec);
  }
  for (int i = 0; i < 500; ++i) {
    // Every 72-digit number lies in [64^39, 64^40), so it takes exactly 40 characters.
    ASSERT_EQ(encode_base64(random_digits(rng, 72)).size(), 40u);
  }
  // The largest and the smallest 72-digit numbers bound the range from both ends.
  EXPECT_EQ(encode_base64(std::string(72, '9')).size(), 40u);
  EXPECT_EQ(encode_base64("1" + std::string(71, '0')).size(), 40u);
}

TEST(Radix64, RefusesCharactersOutsideTheAlphabet) {
  // Padding, spaces at either end, a newline, punctuation and non-ASCII bytes all lie outside the
  // 64-character alphabet.
  for (const char* bad : {"B=", "=", "BA ", " BA", "B\n", "B-A", "B.A", "\xc3\xa9"}) {
    try {
      decode_base64(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid character in base64 encoded string");
    }
  }
}

TEST(RandomSource, StaysInRangeAndCoversItUniformly) {
  std::array<int, 2> coins{};
  for (int i = 0; i < 2000; ++i) {
    const int v = arc4random_uniform_linux(2);
    ASSERT_TRUE(v == 0 || v == 1);
    ++coins[static_cast<std::size_t>(v)];
  }
  // 2000 flips average 1000 per side with a standard deviation near 22, so 800 is about nine
  // deviations below the mean.
  EXPECT_GT(coins[0], 800);
  EXPECT_GT(coins[1], 800);

  constexpr int kDraws = 62 * 1000;
  std::array<int, 62> counts{};
  for (int i = 0; i < kDraws; ++i) {
    const int v = arc4random_uniform_linux(62);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 62);
    ++counts[static_cast<std::size_t>(v)];
  }
  // Chi-square with 61 degrees of freedom; 130 is far beyond the 0.9999 quantile (about 110),
  // so a fair source fails this essentially never while a biased mapping fails it at once.
  double chi = 0;
  // Each of the 62 buckets expects 62000 / 62 = 1000 draws, which is why 1000 is the divisor in
  // each term.
  for (int c : counts) chi += (c - 1000.0) * (c - 1000.0) / 1000.0;
  EXPECT_LT(chi, 130.0);
  // With a bound of 1, the only value in range is 0.
  EXPECT_EQ(arc4random_uniform_linux(1), 0);
}

TEST(RandomSource, ForkedChildDoesNotRepeatTheParentsPool) {
  uint8_t warm[4];
  random_pool_bytes(warm, sizeof(warm));  // the pool now holds unread bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The bytes read before the fork leave part of a buffered pool in memory. A child that inherited
  // it unchanged would hand out the same next bytes as the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint8_t mine[32];
    random_pool_bytes(mine, sizeof(mine));
    const bool ok = write(fds[1], mine, sizeof(mine)) == static_cast<ssize_t>(sizeof(mine));
    // _exit skips the test framework's exit handlers in the child. The exit code reports whether
    // all 32 bytes went through the pipe.
    _exit(ok ? 0 : 1);
  }
  // The parent closes its write end, so if the child dies before writing, the read reaches end of
  // file instead of blocking.
  close(fds[1]);
  uint8_t parent[32], from_child[32];
  random_pool_bytes(parent, sizeof(parent));
  ASSERT_EQ(read(fds[0], from_child, sizeof(from_child)), static_cast<ssize_t>(sizeof(from_child)));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Equal 32-byte blocks would mean parent and child drew from the same pool state.
  EXPECT_NE(std::string(parent, parent + 32), std::string(from_child, from_child + 32));
}

}  // namespace
