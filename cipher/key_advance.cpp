#include "cipher/key_advance.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cipher/digit_ops.h"
#include "store/ratchet.h"

namespace {

using digit_ops::digit_value;

constexpr std::size_t kMaxKey = 700;     // longer advanced keys are cut to this many digits
constexpr std::size_t kShortKey = 79;    // advanced keys this short are extended ...
constexpr std::size_t kExtension = 20;   // ... by their own first this many digits

// Scratch limbs for one key advance: inline for keys of the usual size, on the heap beyond.
// Wiped before release either way.
class LimbScratch {
 public:
  explicit LimbScratch(std::size_t n) {
    if (n > inline_.size()) heap_.resize(n);
  }
  ~LimbScratch() {
    sodium_memzero(inline_.data(), sizeof(inline_));
    if (!heap_.empty()) sodium_memzero(heap_.data(), heap_.size() * sizeof(uint64_t));
  }
  LimbScratch(const LimbScratch&) = delete;
  LimbScratch& operator=(const LimbScratch&) = delete;
  uint64_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  std::array<uint64_t, 48> inline_;  // 768 digits
  std::vector<uint64_t> heap_;
};

inline bool is_000(std::string_view g) { return g == "000"; }

unsigned group_value(std::string_view g) {
  unsigned v = 0;
  for (char c : g) v = v * 10 + digit_value(c);
  return v;
}

// A group of up to three digits of a number held as limbs: its length and value. The text "000"
// is a group of length 3 and value 0; a shorter all-zero tail has value 0 but is not "000".
struct Group {
  std::size_t len;
  unsigned value;
  bool is_000() const { return len == 3 && value == 0; }
};

Group limb_group(const uint64_t* limbs, std::size_t n, std::size_t digits, std::size_t pos) {
  Group g{std::min<std::size_t>(3, digits - pos), 0};
  for (std::size_t i = 0; i < g.len; ++i) g.value = g.value * 10 + digit_ops::limbs_digit_at(limbs, n, pos + i);
  return g;
}

}  // namespace

void advance_key(std::string_view k, int p, int x, bool negative, std::string& outKey, int32_t& outIndex,
             int32_t& outPos) {
  const std::size_t len = k.size();

  // Multiplier group: the last three digits, or the three before while they are "000".
  std::string_view d = k;
  if (len >= 3) {
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(len) - 3;
    d = k.substr(static_cast<std::size_t>(at), 3);
    while (is_000(d)) {
      at -= 3;
      if (at < 0) {
        d = k.substr(0, 3);
        break;
      }
      d = k.substr(static_cast<std::size_t>(at), 3);
    }
  }

  // The product E stays in limbs: only its length and a few of its digits are read before it is
  // divided, so it is never printed.
  LimbScratch scratch(digit_ops::limb_capacity(len));
  uint64_t* e = scratch.data();
  std::size_t n = digit_ops::to_limbs(k, e);
  n = digit_ops::limbs_mul_small(e, n, group_value(d));
  const std::size_t elen = digit_ops::limbs_digit_count(e, n);
  const std::ptrdiff_t selen = static_cast<std::ptrdiff_t>(elen);

  // Divisor group: the three digits at p, then at p + 6, p + 9, ... while they are "000"; the
  // first three digits of the product when the search runs off its end. p + 3 is never tried.
  const Group first = limb_group(e, n, elen, 0);
  Group f = (p < 0 || p + 3 >= selen) ? first : limb_group(e, n, elen, static_cast<std::size_t>(p));
  std::ptrdiff_t step = 3;
  while (f.is_000()) {
    step += 3;
    if (p + step >= selen || p + step < 0) {
      f = first;
      break;
    }
    f = limb_group(e, n, elen, static_cast<std::size_t>(p + step));
  }
  if (f.value == 0) f = first;  // a short tail such as "0" or "00"

  // Quotient L; a zero divisor (only when the product is zero) gives zero.
  n = digit_ops::limbs_div_small(e, n, f.value);
  const std::size_t llen = digit_ops::limbs_digit_count(e, n);

  const int64_t t = static_cast<int64_t>(p) + x + 16;
  if (t < static_cast<int64_t>(llen)) {
    outPos = static_cast<int32_t>(t);
    outIndex = x;
  } else {
    outPos = 0;
    outIndex = static_cast<int32_t>(digit_ops::limbs_digit_at(e, n, 0));
  }

  const std::size_t keep = std::min(llen, kMaxKey);
  const std::size_t ext = keep <= kShortKey ? std::min(keep, kExtension) : 0;
  const std::size_t sign = negative ? 1 : 0;

  wipe_string(outKey);
  outKey.resize(sign + keep + ext);
  if (negative) outKey[0] = '-';
  digit_ops::limbs_write(e, n, keep, outKey.data() + sign);
  std::memcpy(outKey.data() + sign + keep, outKey.data() + sign, ext);
}

