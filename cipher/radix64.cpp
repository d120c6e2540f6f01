/*
 * Converts between decimal number text and radix-64 text using long division and multiplication on
 * digit strings, one base-64 digit at a time. Encoding repeatedly divides a working copy by 64 and
 * collects the remainders. Decoding folds each character's value in with multiplyBy64AndAdd. The
 * table below, built at compile time, maps characters back to digit values. Working copies are
 * wiped.
 */
#include "cipher/radix64.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "cipher/digit_ops.h"
#include "store/ratchet.h"

namespace {

// Character to digit value, -1 outside the alphabet.
struct DigitTable {
  std::array<int, 256> v{};
  constexpr DigitTable() {
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < base64_chars.size(); ++i)
      v[static_cast<unsigned char>(base64_chars[i])] = static_cast<int>(i);
  }
};
constexpr DigitTable kDigits;

}  // namespace

int divideBy64AndGetRemainder(std::string& decimal) {
  int r = 0;
  std::size_t out = 0;  // the quotient overwrites the text from the left
  // Long division, one decimal digit at a time: for "100", the steps are 1 → q0 r1, 10 → q0 r10,
  // 100 → q1 r36. The text becomes "1" and 36 is returned.
  for (char c : decimal) {
    const int a = r * 10 + static_cast<int>(digit_ops::digit_value(c));
    const int q = a / 64;
    r = a % 64;
    // Leading zero quotient digits are skipped. The write position never passes the read position,
    // so overwriting the string in place is sound.
    if (q != 0 || out != 0) decimal[out++] = static_cast<char>('0' + q);
  }
  decimal.resize(out);
  return r;
}

std::string encode_base64(const std::string& decimal) {
  std::string work = decimal;
  std::string out;
  while (!work.empty()) out += base64_chars[static_cast<std::size_t>(divideBy64AndGetRemainder(work))];
  std::reverse(out.begin(), out.end());
  wipe_string(work);
  return out;
}

std::string multiplyBy64AndAdd(std::string decimal, int digit) {
  std::reverse(decimal.begin(), decimal.end());
  std::string out;
  out.reserve(decimal.size() + 3);
  long carry = digit;
  for (char c : decimal) {
    // Works from the least significant digit: "1" with digit 36 gives 36+64=100, which writes 0
    // with carry 10, then 0 and 1, producing "100".
    const long b = carry + static_cast<long>(digit_ops::digit_value(c)) * 64;
    out += static_cast<char>('0' + b % 10);
    carry = b / 10;
  }
  while (carry > 0) {
    out += static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  std::reverse(out.begin(), out.end());
  wipe_string(decimal);
  return out;
}

std::string decode_base64(const std::string& encoded) {
  // Starting from "0" makes empty input yield "0". Each character then computes acc × 64 + v.
  std::string acc = "0";
  for (char c : encoded) {
    const int v = kDigits.v[static_cast<unsigned char>(c)];
    if (v < 0) {
      wipe_string(acc);
      throw std::runtime_error("Invalid character in base64 encoded string");
    }
    std::string next = multiplyBy64AndAdd(std::move(acc), v);
    acc = std::move(next);
  }
  return acc;
}

