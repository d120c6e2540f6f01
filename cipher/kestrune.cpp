#include "cipher/kestrune.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cipher/bigint.h"
#include "cipher/digit_ops.h"
#include "cipher/key_advance.h"
#include "cipher/radix64.h"
#include "cipher/random.h"
#include "cipher/wire_constants.h"
#include "console/out.h"

namespace {

using digit_ops::digit_value;

constexpr std::size_t kNarrow = 16;    // shuffle, OTP and handshake windows
constexpr std::size_t kWide = 224;     // message key window
constexpr std::size_t kAlphabet = 62;  // size of the character set
constexpr std::size_t kJanus = 8;
constexpr std::size_t kToken = 16;
constexpr std::size_t kSymKey = 32;
constexpr int kShufflePasses = 11;

// The character set in the order janus characters are drawn from; any fixed order gives the same
// distribution.
constexpr std::string_view kCharset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kCharset.size() == kAlphabet);

constexpr const char* kChainError = "KESTRUNE ERROR: Error Generating Ratchets f: CPPKestrune";
constexpr const char* kInvalidBlock = "INVALID BLOCK DETECTED";

inline int pmod(int a, int b) {
  const int r = a % b;
  return r < 0 ? r + b : r;
}

// Swap target of one shuffle step: the window character's code as a signed byte, mod 62.
inline int shuffle_target(char c) { return pmod(static_cast<signed char>(c), static_cast<int>(kAlphabet)); }

// Swap target of one shuffler step over n entries.
inline std::size_t shuffler_target(char c, std::size_t n) { return static_cast<unsigned char>(c) % n; }

std::string_view digits_of(const std::string& key) {
  std::string_view v(key);
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  return v;
}

// Start of the window of width w of a key with `len` digits at first position p.
inline std::size_t window_start(std::size_t len, int p, std::size_t w) {
  if (p < 0 || static_cast<std::size_t>(p) + w >= len) return 0;
  return static_cast<std::size_t>(p);
}

// Copies the window into out[0..w), filling digits the key does not have with '0'.
void take_window(std::string_view digits, int p, std::size_t w, char* out) {
  const std::size_t start = window_start(digits.size(), p, w);
  const std::size_t n = std::min(w, digits.size() - start);
  std::memcpy(out, digits.data() + start, n);
  std::memset(out + n, '0', w - n);
}

// The permuted alphabet of a 16-character window. Every pass applies the same sequence of swaps,
// so the 11 passes are the 11th power of one pass's position map; it is built by squaring
// instead of 682 dependent swaps.
void shuffle_fast(const char* window, char* out) {
  std::array<uint8_t, kAlphabet> p1{};
  for (std::size_t i = 0; i < kAlphabet; ++i) p1[i] = static_cast<uint8_t>(i);
  for (std::size_t j = 0; j < kAlphabet; ++j)
    std::swap(p1[j], p1[static_cast<std::size_t>(shuffle_target(window[j % kNarrow]))]);
  auto compose = [](const std::array<uint8_t, kAlphabet>& outer, const std::array<uint8_t, kAlphabet>& inner) {
    std::array<uint8_t, kAlphabet> r{};
    for (std::size_t i = 0; i < kAlphabet; ++i) r[i] = outer[inner[i]];
    return r;
  };
  static_assert(kShufflePasses == 8 + 2 + 1);
  const auto p2 = compose(p1, p1);
  const auto p4 = compose(p2, p2);
  const auto p8 = compose(p4, p4);
  const auto p11 = compose(p8, compose(p2, p1));
  for (std::size_t i = 0; i < kAlphabet; ++i) out[i] = kestrune_wire::kBaseAlphabet[p11[i]];
}

void shuffler_fast(const char* window, char* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::swap(v[i], v[shuffler_target(window[i % kNarrow], n)]);
}

void unshuffle_fast(const char* window, char* v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) std::swap(v[i], v[shuffler_target(window[i % kNarrow], n)]);
}

// Substitution of n <= 16 characters through the permuted alphabet, shifted by the handshake
// window digits: down for a negative handshake key, up otherwise. The two ends of a chain have
// opposite signs, so each undoes the other. A character outside the alphabet has position 62.
void substitute(char* c, std::size_t n, const char* window, const char* perm, bool negative) {
  std::array<uint8_t, 256> pos;
  pos.fill(static_cast<uint8_t>(kAlphabet));
  for (std::size_t i = 0; i < kAlphabet; ++i) pos[static_cast<unsigned char>(perm[i])] = static_cast<uint8_t>(i);
  for (std::size_t j = 0; j < n; ++j) {
    const int i = pos[static_cast<unsigned char>(c[j])];
    const int d = static_cast<int>(digit_value(window[j]));
    c[j] = perm[pmod(negative ? i - d : i + d, static_cast<int>(kAlphabet))];
  }
}

void sym_key_fast(std::string_view messageDigits, int firstPos, const char* perm, char* out) {
  std::array<char, kWide> w;
  take_window(messageDigits, firstPos, kWide, w.data());
  for (std::size_t g = 0; g < kSymKey; ++g) {
    unsigned s = 0;
    for (std::size_t k = 0; k < 7; ++k) s += digit_value(w[7 * g + k]);
    out[g] = perm[std::min(s, 61u)];
  }
  sodium_memzero(w.data(), w.size());
}

// Everything one block transform works on; wiped when the call returns.
struct BlockScratch {
  char otpWindow[kNarrow];
  char handshakeWindow[kNarrow];
  char shuffleWindow[kNarrow];
  char perm[kAlphabet];
  char block[kToken];
  char sym[kSymKey];
  ~BlockScratch() { sodium_memzero(this, sizeof(*this)); }
};

// n janus characters, each uniform over the character set and independent of the others.
void draw_letters(char* out, std::size_t n) {
  uint8_t v[kJanus];
  for (std::size_t done = 0; done < n; done += kJanus) {
    const std::size_t chunk = std::min(kJanus, n - done);
    uniform_bytes(v, chunk, static_cast<unsigned>(kAlphabet));
    for (std::size_t i = 0; i < chunk; ++i) out[done + i] = kCharset[v[i]];
  }
  sodium_memzero(v, sizeof(v));
}

// A fresh record's values, keeping the texts' capacity (their old contents are wiped first).
void reset_record(RatchetCPP& r) {
  r.wipe_texts();
  r.error.clear();
  r.handshakeKey.assign("/0");
  r.isValid = r.getsymKey = false;
  r.handshakeyKeyIndex = r.handshakeKeyFirstPos = 0;
  r.shuffleKeyIndex = r.shuffleKeyFirstPos = 0;
  r.otpKeyIndex = r.otpKeyFirstPos = 0;
  r.messageKeyIndex = r.messageKeyFirstPos = 0;
}

// Advances the four keys of `in` into `out`, as both AddBlock and VerifyAndUpdateBlock do.
void advance_all(const RatchetCPP& in, RatchetCPP& out) {
  const bool negative = !in.handshakeKey.empty() && in.handshakeKey[0] == '-';
  advance_key(digits_of(in.handshakeKey), in.handshakeKeyFirstPos, in.handshakeyKeyIndex, negative,
          out.handshakeKey, out.handshakeyKeyIndex, out.handshakeKeyFirstPos);
  advance_key(in.shuffleKey, in.shuffleKeyFirstPos, in.shuffleKeyIndex, false, out.shuffleKey,
          out.shuffleKeyIndex, out.shuffleKeyFirstPos);
  advance_key(in.otpKey, in.otpKeyFirstPos, in.otpKeyIndex, false, out.otpKey, out.otpKeyIndex,
          out.otpKeyFirstPos);
  advance_key(in.messageKey, in.messageKeyFirstPos, in.messageKeyIndex, false, out.messageKey,
          out.messageKeyIndex, out.messageKeyFirstPos);
}

RatchetCPP chain_failure() {
  RatchetCPP r;
  r.error = kChainError;
  con_puts(kChainError);
  return r;
}

// Fills a chain end from its janus characters, the magnitude X of the chain number and the sign
// of its handshake key. Returns false when a key came out empty.
bool fill_chain(RatchetCPP& r, std::string_view janus, const std::string& x, bool negativeHandshake) {
  std::string hk = bigint::multiply(x, std::string(kestrune_wire::kHandshakeMultiplier));
  r.shuffleKey = bigint::multiply(x, std::string(kestrune_wire::kShuffleMultiplier));
  r.otpKey = bigint::multiply(x, std::string(kestrune_wire::kOtpMultiplier));
  r.messageKey = bigint::multiply(x, std::string(kestrune_wire::kMessageMultiplier));
  if (hk.empty() || r.shuffleKey.empty() || r.otpKey.empty() || r.messageKey.empty()) {
    wipe_string(hk);
    return false;
  }
  r.janusKey.assign(janus);
  r.isValid = true;
  r.handshakeyKeyIndex = static_cast<int32_t>(digit_value(hk[0]));
  r.handshakeKeyFirstPos = CPPKestrune::charValue(janus[0]);
  r.shuffleKeyIndex = static_cast<int32_t>(digit_value(r.shuffleKey[0]));
  r.shuffleKeyFirstPos = CPPKestrune::charValue(janus[7]);
  r.otpKeyIndex = static_cast<int32_t>(digit_value(r.otpKey[0]));
  r.otpKeyFirstPos = CPPKestrune::charValue(janus[3]);
  r.messageKeyIndex = static_cast<int32_t>(digit_value(r.messageKey[0]));
  r.messageKeyFirstPos = CPPKestrune::charValue(janus[2]);
  r.getsymKey = false;
  wipe_string(r.handshakeKey);
  if (negativeHandshake) r.handshakeKey = "-";
  r.handshakeKey += hk;
  wipe_string(hk);
  return true;
}

// Pads or copies a caller's window to the 16 characters the permutations read.
std::array<char, kNarrow> narrow_window(const std::string& window) {
  std::array<char, kNarrow> w;
  w.fill('0');
  std::memcpy(w.data(), window.data(), std::min(window.size(), kNarrow));
  return w;
}

}  // namespace

int CPPKestrune::mod(int a, int b) { return pmod(a, b); }

std::vector<std::string> CPPKestrune::shuffle(const std::string& window) {
  auto w = narrow_window(window);
  char perm[kAlphabet];
  shuffle_fast(w.data(), perm);
  std::vector<std::string> out;
  out.reserve(kAlphabet);
  for (char c : perm) out.emplace_back(1, c);
  sodium_memzero(perm, sizeof(perm));
  sodium_memzero(w.data(), w.size());
  return out;
}

std::vector<std::string> CPPKestrune::shuffler(const std::string& window, std::vector<std::string> v) {
  auto w = narrow_window(window);
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) std::swap(v[i], v[shuffler_target(w[i % kNarrow], n)]);
  sodium_memzero(w.data(), w.size());
  return v;
}

std::vector<std::string> CPPKestrune::unshuffle(const std::string& window, std::vector<std::string> v) {
  auto w = narrow_window(window);
  const std::size_t n = v.size();
  for (std::size_t i = n; i-- > 0;) std::swap(v[i], v[shuffler_target(w[i % kNarrow], n)]);
  sodium_memzero(w.data(), w.size());
  return v;
}

Gear CPPKestrune::updateKey(std::string key, int firstPos, int index) {
  Gear g{std::string(), 0, 0};
  int32_t idx = 0, pos = 0;
  advance_key(key, firstPos, index, false, g.key, idx, pos);
  g.index = idx;
  g.firstPos = pos;
  wipe_string(key);
  return g;
}

Gear CPPKestrune::updateHandshakeKey(std::string key, int firstPos, int index) {
  Gear g{std::string(), 0, 0};
  int32_t idx = 0, pos = 0;
  const bool negative = !key.empty() && key[0] == '-';
  advance_key(digits_of(key), firstPos, index, negative, g.key, idx, pos);
  g.index = idx;
  g.firstPos = pos;
  wipe_string(key);
  return g;
}

std::string CPPKestrune::keyWindow(const std::string& key, int firstPos, int width) {
  const std::string_view digits = digits_of(key);
  const std::size_t w = width < 0 ? 0 : static_cast<std::size_t>(width);
  const std::size_t start = window_start(digits.size(), firstPos, w);
  return std::string(digits.substr(start, w));
}

std::string CPPKestrune::deriveSymKey(const std::string& messageKey, int messageKeyFirstPos,
                                      const std::string& otpWindow) {
  auto w = narrow_window(otpWindow);
  BlockScratch s;
  shuffle_fast(w.data(), s.perm);
  sym_key_fast(messageKey, messageKeyFirstPos, s.perm, s.sym);
  sodium_memzero(w.data(), w.size());
  return std::string(s.sym, kSymKey);
}

int CPPKestrune::charValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 96;
}

std::vector<std::string> CPPKestrune::randomizeAvailableLetters(int n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::string letters(static_cast<std::size_t>(n), '\0');
  draw_letters(letters.data(), letters.size());
  for (char c : letters) out.emplace_back(1, c);
  wipe_string(letters);
  return out;
}

std::string CPPKestrune::getString() {
  ensure_sodium_ready();
  const bool negative = arc4random_uniform_linux(2) == 1;
  std::string out;
  out.reserve(73);
  if (negative) out += '-';
  for (int group = 0; group < 8; ++group) {
    // Each group is uniform over [100000000, 999999999]: nine digits, the first never zero.
    uint32_t v = 100000000u + randombytes_uniform(900000000u);
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out.append(digits, 9);
    sodium_memzero(digits, sizeof(digits));
  }
  return out;
}

RatchetCPP CPPKestrune::CreateChain() {
  char janus[kJanus];
  draw_letters(janus, kJanus);
  std::string chain = getString();
  const bool negative = chain[0] == '-';
  std::string x = chain.substr(negative ? 1 : 0);
  wipe_string(chain);

  RatchetCPP r;
  // The creating end's handshake key has the chain number's sign; the code's sign letter tells
  // the accepting end to take the opposite one.
  const bool ok = fill_chain(r, std::string_view(janus, kJanus), x, negative);
  if (ok) {
    std::string code(janus, kJanus);
    code += negative ? 'S' : 'L';
    code += encode_base64(x);
    r.recipientCode = std::move(code);
  }
  wipe_string(x);
  sodium_memzero(janus, sizeof(janus));
  if (!ok) return chain_failure();
  return r;
}

RatchetCPP CPPKestrune::AddChain(std::string code) {
  // Characters 1-8 janus, 9 the sign letter, 10 onwards the chain number in radix 64. A shorter
  // code describes no chain.
  if (code.size() < kJanus + 2) {
    wipe_string(code);
    return chain_failure();
  }
  std::string x;
  try {
    x = decode_base64(code.substr(kJanus + 1));
  } catch (...) {
    wipe_string(code);
    throw;
  }
  RatchetCPP r;
  const bool ok = fill_chain(r, std::string_view(code).substr(0, kJanus), x, code[kJanus] == 'L');
  r.recipientCode = "/0";
  wipe_string(x);
  wipe_string(code);
  if (!ok) return chain_failure();
  return r;
}

void CPPKestrune::AddBlockInto(const RatchetCPP& state, RatchetCPP& out) {
  reset_record(out);
  BlockScratch s;

  char janus[kJanus];
  draw_letters(janus, kJanus);

  take_window(state.otpKey, state.otpKeyFirstPos, kNarrow, s.otpWindow);
  shuffle_fast(s.otpWindow, s.perm);

  // Block: the new janus characters, then the current ones the receiver holds.
  const std::size_t old = std::min(state.janusKey.size(), kJanus);
  const std::size_t n = kJanus + old;
  std::memcpy(s.block, janus, kJanus);
  std::memcpy(s.block + kJanus, state.janusKey.data(), old);

  const bool negative = !state.handshakeKey.empty() && state.handshakeKey[0] == '-';
  take_window(digits_of(state.handshakeKey), state.handshakeKeyFirstPos, kNarrow, s.handshakeWindow);
  substitute(s.block, n, s.handshakeWindow, s.perm, negative);

  take_window(state.shuffleKey, state.shuffleKeyFirstPos, kNarrow, s.shuffleWindow);
  shuffler_fast(s.shuffleWindow, s.block, n);
  out.validationCode.assign(s.block, n);

  if (state.getsymKey) {
    sym_key_fast(state.messageKey, state.messageKeyFirstPos, s.perm, s.sym);
    out.symKey.assign(s.sym, kSymKey);
  }
  advance_all(state, out);
  out.janusKey.assign(janus, kJanus);
  out.isValid = true;
  out.getsymKey = false;
  sodium_memzero(janus, sizeof(janus));
}

void CPPKestrune::VerifyAndUpdateBlockInto(const RatchetCPP& state, std::string_view token, RatchetCPP& out) {
  reset_record(out);
  if (token.size() != kToken || state.janusKey.size() != kJanus) return;
  BlockScratch s;
  std::memcpy(s.block, token.data(), kToken);

  take_window(state.shuffleKey, state.shuffleKeyFirstPos, kNarrow, s.shuffleWindow);
  unshuffle_fast(s.shuffleWindow, s.block, kToken);

  take_window(state.otpKey, state.otpKeyFirstPos, kNarrow, s.otpWindow);
  shuffle_fast(s.otpWindow, s.perm);

  const bool negative = !state.handshakeKey.empty() && state.handshakeKey[0] == '-';
  take_window(digits_of(state.handshakeKey), state.handshakeKeyFirstPos, kNarrow, s.handshakeWindow);
  substitute(s.block, kToken, s.handshakeWindow, s.perm, negative);

  // The block's second half must be the janus characters this end holds.
  if (sodium_memcmp(s.block + kJanus, state.janusKey.data(), kJanus) != 0) {
    out.error = kInvalidBlock;
    return;
  }

  out.janusKey.assign(s.block, kJanus);
  if (state.getsymKey) {
    sym_key_fast(state.messageKey, state.messageKeyFirstPos, s.perm, s.sym);
    out.symKey.assign(s.sym, kSymKey);
  }
  advance_all(state, out);
  out.isValid = true;
  out.getsymKey = false;
}

RatchetCPP CPPKestrune::AddBlock(const RatchetCPP& state) {
  RatchetCPP out;
  AddBlockInto(state, out);
  return out;
}

RatchetCPP CPPKestrune::VerifyAndUpdateBlock(RatchetCPP& state, std::string token) {
  RatchetCPP out;
  VerifyAndUpdateBlockInto(state, token, out);
  return out;
}
