#include "cipher/bigint.h"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "cipher/digit_ops.h"
#include "store/ratchet.h"

namespace {

using digit_ops::digit_value;

// Wipes a by-value operand when the operation that owns it returns.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe_string(s); }
};

// A scratch vector of digits whose contents are wiped before release.
template <typename T>
struct WipedVector {
  std::vector<T> v;
  explicit WipedVector(std::size_t n) : v(n) {}
  ~WipedVector() {
    if (!v.empty()) sodium_memzero(v.data(), v.size() * sizeof(T));
  }
};

bool is_negative(const std::string& s) { return !s.empty() && s[0] == '-'; }

bool all_zero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Digits without leading zeros; "0" when nothing is left. The input carries no sign.
std::string strip_zeros(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  if (i == s.size()) return "0";
  return s.substr(i);
}

// -1, 0, 1 for x < y, equal, x > y in the order of `maximum`.
int compare_texts(const std::string& x, const std::string& y) {
  const bool nx = is_negative(x), ny = is_negative(y);
  if (nx && ny) return -compare_texts(x.substr(1), y.substr(1));
  if (nx != ny) return nx ? -1 : 1;
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Schoolbook product of two unsigned digit texts with delayed carries.
std::string multiply_magnitudes(const std::string& x, const std::string& y) {
  if (x.size() <= 9 || y.size() <= 9) {
    // One operand fits a word: one pass over the other.
    const std::string& big = x.size() <= 9 ? y : x;
    const std::string& small = x.size() <= 9 ? x : y;
    uint32_t m = 0;
    for (char c : small) m = m * 10 + digit_value(c);
    WipedVector<char> buf(digit_ops::mul_capacity(big.size()));
    return std::string(digit_ops::mul_small(big, m, buf.v.data(), buf.v.size()));
  }
  const std::size_t n = x.size(), m = y.size();
  WipedVector<uint64_t> acc(n + m);  // least significant first
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t dx = digit_value(x[n - 1 - i]);
    if (dx == 0) continue;
    for (std::size_t j = 0; j < m; ++j) acc.v[i + j] += dx * digit_value(y[m - 1 - j]);
  }
  uint64_t carry = 0;
  for (auto& slot : acc.v) {
    const uint64_t cur = slot + carry;
    slot = cur % 10;
    carry = cur / 10;
  }
  std::size_t top = acc.v.size();
  while (top > 1 && acc.v[top - 1] == 0) --top;
  std::string out(top, '0');
  for (std::size_t i = 0; i < top; ++i) out[i] = static_cast<char>('0' + acc.v[top - 1 - i]);
  return out;
}

// Long division of unsigned digit texts without leading zeros, y > 0: one quotient digit per
// dividend digit, found by at most nine subtractions from the running remainder.
std::string long_divide(const std::string& x, const std::string& y) {
  const std::size_t m = y.size();
  WipedVector<uint8_t> div(m);
  for (std::size_t i = 0; i < m; ++i) div.v[i] = static_cast<uint8_t>(digit_value(y[i]));
  WipedVector<uint8_t> rem(m + 1);  // most significant first, fixed width m + 1
  std::string q;
  q.reserve(x.size());
  auto rem_ge_div = [&]() {
    if (rem.v[0] != 0) return true;
    for (std::size_t i = 0; i < m; ++i) {
      if (rem.v[i + 1] != div.v[i]) return rem.v[i + 1] > div.v[i];
    }
    return true;
  };
  for (char c : x) {
    std::rotate(rem.v.begin(), rem.v.begin() + 1, rem.v.end());
    rem.v[m] = static_cast<uint8_t>(digit_value(c));
    int digit = 0;
    while (rem_ge_div()) {
      int borrow = 0;
      for (std::size_t i = m + 1; i-- > 0;) {
        int v = rem.v[i] - borrow - (i >= 1 ? div.v[i - 1] : 0);
        borrow = v < 0;
        rem.v[i] = static_cast<uint8_t>(v + (borrow ? 10 : 0));
      }
      ++digit;
    }
    if (digit != 0 || !q.empty()) q += static_cast<char>('0' + digit);
  }
  return q.empty() ? "0" : q;
}

}  // namespace

bigint::~bigint() { wipe_string(str); }

bigint operator*(const bigint& a, const bigint& b) { return bigint(bigint::multiply(a.str, b.str)); }

bigint operator/(const bigint& a, const bigint& b) { return bigint(bigint::divide(a.str, b.str)); }

bigint _to_bigint(std::string text) { return bigint(std::move(text)); }

std::string _big_tostring(const bigint& b) { return b.str; }

std::string bigint::multiply(std::string x, std::string y) {
  WipeOnExit wx{x}, wy{y};
  const bool nx = is_negative(x), ny = is_negative(y);
  if (nx && ny) return multiply(x.substr(1), y.substr(1));
  if (nx || ny) {
    std::string r = nx ? multiply(x.substr(1), y) : multiply(x, y.substr(1));
    if (r == "0") return r;
    return "-" + r;
  }
  if (x.empty() || y.empty()) return "0";
  return multiply_magnitudes(x, y);
}

std::string bigint::divide(std::string x, std::string y) {
  WipeOnExit wx{x}, wy{y};
  if (y == "0") return "0";
  if (x == y) return "1";
  const bool nx = is_negative(x), ny = is_negative(y);
  if (nx && ny) return divide(x.substr(1), y.substr(1));
  if (nx || ny) {
    std::string q = nx ? divide(x.substr(1), y) : divide(x, y.substr(1));
    if (all_zero(q)) return q;
    return "-" + q;
  }
  if (y == "1") return x;
  // From here on the values decide: both operands lose their leading zeros first, so the length
  // order of is_strictlyMaximum is the order of the values and every path is exact.
  const std::string tx = strip_zeros(x), ty = strip_zeros(y);
  if (ty == "0") return "0";
  if (is_strictlyMaximum(ty, tx)) return "0";
  if (ty.size() <= 19) {
    uint64_t d = 0;
    for (char c : ty) d = d * 10 + digit_value(c);
    return shortDivide(tx, d);
  }
  return long_divide(tx, ty);
}

std::string bigint::trim(std::string x) {
  if (is_negative(x)) {
    std::string mag = strip_zeros(x.substr(1));
    return mag == "0" ? mag : "-" + mag;
  }
  return strip_zeros(x);
}

std::string bigint::maximum(std::string x, std::string y) {
  return compare_texts(x, y) >= 0 ? trim(std::move(x)) : trim(std::move(y));
}

bool bigint::is_strictlyMaximum(std::string x, std::string y) {
  return x != y && compare_texts(x, y) > 0;
}

std::string bigint::shortDivide(std::string x, uint64_t y) {
  WipeOnExit wx{x};
  WipedVector<char> buf(std::max<std::size_t>(x.size(), 1));
  if (y <= 1000) return std::string(digit_ops::div_small(x, static_cast<uint32_t>(y), buf.v.data()));
  return std::string(digit_ops::div_word(x, y, buf.v.data()));
}
