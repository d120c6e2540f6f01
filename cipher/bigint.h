#pragma once
// bigint: a signed integer held as its decimal text. The ratchet cipher keeps every key as such
// a text and needs only multiplication and truncating division from it.
//
// Text form: an optional single leading "-", then digits, most significant first. Construction
// keeps the text as given (no validation, no trimming). Results of multiply and divide carry no
// leading zeros and zero is "0"; the one exception is division by exactly "1", which hands the
// dividend back unchanged. A text that is not a number gives meaningless digits, never a fault.
#include <cstdint>
#include <string>

class bigint {
 public:
  std::string str;  // the decimal text

  bigint() : str("0") {}
  explicit bigint(std::string text) : str(std::move(text)) {}
  bigint(const bigint&) = default;
  bigint(bigint&&) noexcept = default;
  bigint& operator=(const bigint&) = default;
  bigint& operator=(bigint&&) noexcept = default;
  // The texts are key material; they are wiped before their memory is released.
  ~bigint();

  friend bigint operator*(const bigint& a, const bigint& b);
  friend bigint operator/(const bigint& a, const bigint& b);

  // Product of two decimal texts. Signs: "-" on the result only when exactly one operand is
  // negative and the product is not zero. An empty operand counts as zero.
  static std::string multiply(std::string x, std::string y);

  // Quotient truncated towards zero. In this order: divisor "0" gives "0" (no error); equal
  // texts give "1"; signs are handled as in multiply; divisor "1" returns the dividend unchanged;
  // otherwise the exact quotient of the values, without leading zeros.
  static std::string divide(std::string x, std::string y);

  // Removes leading zeros, after a leading "-" if there is one. An all-zero text becomes "0".
  static std::string trim(std::string x);
  // The larger of two texts, trimmed. Length decides before digits, so a text with leading zeros
  // counts as larger than its value; equal texts give the first.
  static std::string maximum(std::string x, std::string y);
  // True when x is larger than y in the order of maximum and the texts differ.
  static bool is_strictlyMaximum(std::string x, std::string y);
  // Truncated quotient of a non-negative digit text by a word. A zero divisor gives "0".
  static std::string shortDivide(std::string x, uint64_t y);
};

bigint _to_bigint(std::string text);
std::string _big_tostring(const bigint& b);
