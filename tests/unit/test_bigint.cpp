// Decimal big integers: the special cases of multiplication and division as tables, and both
// division paths and the product checked against independent references (128-bit arithmetic
// where the values fit, naive digit-by-digit long division where they do not).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cipher/bigint.h"
#include "cipher/digit_ops.h"

namespace {

__extension__ typedef unsigned __int128 u128;

std::string to_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// A random digit text of exactly n digits without a leading zero.
std::string random_digits(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> digit(0, 9), first(1, 9);
  std::string s(1, static_cast<char>('0' + first(rng)));
  while (s.size() < n) s += static_cast<char>('0' + digit(rng));
  return s;
}

// Naive long division of a digit text by a small divisor: the schoolbook method, one digit at
// a time, written independently of the library.
std::string naive_div_small(const std::string& x, unsigned d) {
  std::string q;
  unsigned long long r = 0;
  for (char c : x) {
    r = r * 10 + static_cast<unsigned>(c - '0');
    const unsigned long long digit = r / d;
    r %= d;
    if (!q.empty() || digit != 0) q += static_cast<char>('0' + digit);
  }
  return q.empty() ? "0" : q;
}

// Comparison and subtraction of non-negative digit texts without leading zeros.
int cmp(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}
std::string sub(const std::string& a, const std::string& b) {  // a >= b
  std::string r(a.size(), '0');
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int v = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = v < 0;
    r[a.size() - 1 - i] = static_cast<char>('0' + v + (borrow ? 10 : 0));
  }
  const std::size_t nz = r.find_first_not_of('0');
  return nz == std::string::npos ? "0" : r.substr(nz);
}

struct Case {
  const char* x;
  const char* y;
  const char* expected;
};

TEST(BigintMultiply, SignsEmptyAndLeadingZeros) {
  const Case cases[] = {
      {"-12", "3", "-36"},
      {"-12", "-3", "36"},
      {"12", "-3", "-36"},
      {"0", "-5", "0"},
      {"-0", "5", "0"},
      {"", "7", "0"},
      {"7", "", "0"},
      {"007", "3", "21"},
      {"000", "123", "0"},
      {"0012", "0034", "408"},
      {"99999999999999999999", "99999999999999999999", "9999999999999999999800000000000000000001"},
      {"123456789", "987654321", "121932631112635269"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bigint::multiply(c.x, c.y), c.expected) << c.x << " * " << c.y;
}

TEST(BigintMultiply, AgreesWith128BitArithmetic) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t nx = 1 + rng() % 19, ny = 1 + rng() % 19;
    const std::string x = random_digits(rng, nx), y = random_digits(rng, ny);
    const u128 expected = static_cast<u128>(std::stoull(x)) * std::stoull(y);
    ASSERT_EQ(bigint::multiply(x, y), to_text(expected)) << x << " * " << y;
    ASSERT_EQ(bigint::multiply("-" + x, y), "-" + to_text(expected));
  }
}

TEST(BigintMultiply, LongTimesSmallMatchesGeneralProduct) {
  // The one-pass path (an operand of at most nine digits) and the schoolbook path must agree:
  // (x * m) * 10^9 + x * 1 equals x * (m * 10^9 + 1), which takes the schoolbook path.
  std::mt19937_64 rng(2);
  for (int i = 0; i < 200; ++i) {
    const std::string x = random_digits(rng, 1 + rng() % 720);
    const std::string m = random_digits(rng, 1 + rng() % 9);
    const std::string wide = m + std::string(9 - 1, '0') + "1";  // m * 10^9 + 1
    const std::string lhs = bigint::multiply(x, wide);
    std::string shifted = bigint::multiply(x, m) + std::string(9, '0');
    // shifted + x, by subtracting from lhs instead: lhs - shifted must be x.
    ASSERT_EQ(sub(lhs, shifted), x);
  }
}

TEST(BigintDivide, SpecialCasesAndSigns) {
  const Case cases[] = {
      {"17", "5", "3"},      {"-17", "5", "-3"},    {"17", "-5", "-3"},      {"-17", "-5", "3"},
      {"4", "5", "0"},       {"-4", "5", "0"},      {"9", "0", "0"},         {"0", "0", "0"},
      {"-9", "0", "0"},      {"9", "00", "0"},      {"5", "5", "1"},         {"-5", "-5", "1"},
      {"-5", "5", "-1"},     {"0123", "1", "0123"}, {"-0123", "1", "-0123"}, {"0123", "001", "123"},
      {"0123", "0123", "1"}, {"00100", "7", "14"},  {"12", "007", "1"},      {"0", "7", "0"},
      {"999", "1000", "0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bigint::divide(c.x, c.y), c.expected) << c.x << " / " << c.y;
}

TEST(BigintDivide, BothPathsAgreeWith128BitArithmetic) {
  // Divisors of up to 19 characters take the word path, longer ones the long path; dividends
  // up to 38 digits still fit 128 bits.
  std::mt19937_64 rng(3);
  auto parse = [](const std::string& s) {
    u128 v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
  };
  for (int i = 0; i < 4000; ++i) {
    const std::string x = random_digits(rng, 1 + rng() % 38);
    const std::string y = random_digits(rng, 1 + rng() % 38);
    const std::string expected = x == y ? "1" : to_text(parse(x) / parse(y));
    ASSERT_EQ(bigint::divide(x, y), expected) << x << " / " << y;
    const std::string negated = expected == "0" ? "0" : "-" + expected;
    ASSERT_EQ(bigint::divide("-" + x, y), negated);
    ASSERT_EQ(bigint::divide("-" + x, "-" + y), expected);
  }
}

TEST(BigintDivide, SmallDivisorsOfLongKeysMatchNaiveDivision) {
  // The cipher's hot case: keys of up to 700 digits by divisors of one to three digits, given
  // with or without leading zeros.
  std::mt19937_64 rng(4);
  for (int i = 0; i < 500; ++i) {
    const std::string x = random_digits(rng, 1 + rng() % 720);
    const unsigned d = 2 + static_cast<unsigned>(rng() % 998);
    const std::string expected = naive_div_small(x, d);
    ASSERT_EQ(bigint::divide(x, std::to_string(d)), expected);
    std::string padded = std::to_string(d);
    padded.insert(0, 3 - std::min<std::size_t>(3, padded.size()), '0');
    ASSERT_EQ(bigint::divide(x, padded), expected) << padded;
  }
  const std::string seven_hundred = random_digits(rng, 700);
  EXPECT_EQ(bigint::divide(seven_hundred, "007"), bigint::divide(seven_hundred, "7"));
}

TEST(BigintDivide, LongPathGivesExactQuotientOfLargeNumbers) {
  // q = x / y must satisfy q*y <= x < q*y + y; multiplication is checked separately above.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 150; ++i) {
    const std::string y = random_digits(rng, 20 + rng() % 200);
    const std::string x = random_digits(rng, y.size() + rng() % 300);
    const std::string q = bigint::divide(x, y);
    const std::string qy = bigint::multiply(q, y);
    ASSERT_LE(cmp(qy, x), 0) << x << " / " << y;
    ASSERT_LT(cmp(sub(x, qy), y), 0) << x << " / " << y;
  }
  // A 40-digit dividend by a 25-digit divisor.
  EXPECT_EQ(bigint::divide("1234567890123456789012345678901234567890", "9876543210987654321098765"),
            "124999998860937");
}

TEST(DigitOps, LimbArithmeticMatchesTextArithmetic) {
  // The key advance works on base-10^16 limbs; every divisor it can meet (1 to 1000) and every
  // multiplier (0 to 999) is checked against the text routines and the naive reference.
  std::mt19937_64 rng(6);
  std::vector<uint64_t> limbs;
  for (unsigned d = 1; d <= 1000; ++d) {
    const std::string x = random_digits(rng, 1 + rng() % 720);
    limbs.assign(digit_ops::limb_capacity(x.size()), 0);
    std::size_t n = digit_ops::to_limbs(x, limbs.data());
    ASSERT_EQ(digit_ops::limbs_digit_count(limbs.data(), n), x.size());
    const unsigned m = d - 1;
    n = digit_ops::limbs_mul_small(limbs.data(), n, m);
    const std::string product = bigint::multiply(x, std::to_string(m));
    std::string text(digit_ops::limbs_digit_count(limbs.data(), n), '?');
    digit_ops::limbs_write(limbs.data(), n, text.size(), text.data());
    ASSERT_EQ(text, product) << x << " * " << m;
    const std::size_t pos = rng() % text.size();
    ASSERT_EQ(digit_ops::limbs_digit_at(limbs.data(), n, pos), static_cast<unsigned>(text[pos] - '0'));

    n = digit_ops::to_limbs(x, limbs.data());
    n = digit_ops::limbs_div_small(limbs.data(), n, d);
    text.assign(digit_ops::limbs_digit_count(limbs.data(), n), '?');
    digit_ops::limbs_write(limbs.data(), n, text.size(), text.data());
    ASSERT_EQ(text, naive_div_small(x, d)) << x << " / " << d;
  }
}

TEST(DigitOps, WritingAnyLeadingPartGivesTheTextsDigits) {
  // Keys are cut to their first 700 digits: every count, across the 64-digit steps of the wide
  // path and the 16-digit limbs, must give exactly the leading digits.
  std::mt19937_64 rng(8);
  std::vector<uint64_t> limbs;
  for (std::size_t len : {1, 15, 16, 17, 63, 64, 65, 80, 81, 97, 150, 699, 700, 701, 760}) {
    for (int round = 0; round < 4; ++round) {
      std::string x = random_digits(rng, len);
      if (round == 1) std::fill(x.begin() + 1, x.end(), '9');  // limbs at 10^16 - 1
      if (round == 2) std::fill(x.begin() + 1, x.end(), '0');  // zero limbs
      limbs.assign(digit_ops::limb_capacity(x.size()), 0);
      const std::size_t n = digit_ops::to_limbs(x, limbs.data());
      for (std::size_t count = 1; count <= x.size(); ++count) {
        std::string text(count + 64, '#');
        digit_ops::limbs_write(limbs.data(), n, count, text.data());
        ASSERT_EQ(text.substr(0, count), x.substr(0, count)) << "length " << len << " count " << count;
        ASSERT_EQ(text.substr(count), std::string(64, '#')) << "wrote past the count";
      }
    }
  }
}

TEST(BigintComparison, LengthDecidesBeforeDigits) {
  EXPECT_EQ(bigint::maximum("12", "9"), "12");
  EXPECT_EQ(bigint::maximum("-12", "-9"), "-9");
  EXPECT_EQ(bigint::maximum("-1", "0"), "0");
  EXPECT_EQ(bigint::maximum("007", "12"), "7");  // the longer text wins, trimmed
  EXPECT_TRUE(bigint::is_strictlyMaximum("13", "12"));
  EXPECT_FALSE(bigint::is_strictlyMaximum("12", "12"));
  EXPECT_FALSE(bigint::is_strictlyMaximum("-13", "-12"));
  EXPECT_EQ(bigint::trim("-000120"), "-120");
  EXPECT_EQ(bigint::trim("0000"), "0");
}

TEST(BigintOperators, WrapTheTextOperations) {
  const bigint a = _to_bigint("-12"), b("3");
  EXPECT_EQ(_big_tostring(a * b), "-36");
  EXPECT_EQ(_big_tostring(bigint("17") / bigint("-5")), "-3");
  EXPECT_EQ(bigint().str, "0");
  EXPECT_EQ(_to_bigint("0012").str, "0012");  // construction keeps the text as given
  bigint c;
  c = a;
  EXPECT_EQ(c.str, "-12");
}

}  // namespace
