// The ratchet cipher: windows, permutations, the key advance (each rule against a literal
// reference built on bigint, with crafted keys that force every branch), chains and chain codes,
// and block sealing and verification in lockstep between the two ends of a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher/bigint.h"
#include "cipher/kestrune.h"
#include "cipher/radix64.h"
#include "cipher/wire_constants.h"

namespace {

using Strings = std::vector<std::string>;
// The 62 characters that a shuffle must return exactly once each, and the only characters allowed
// in janus keys and validation tokens.
const std::string kCharset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The first digit is drawn from 1–9, so keys never start with zero and the multiplier search in
// the key advance finds a nonzero group. A request for zero digits still returns one digit.
std::string random_digits(std::mt19937_64& rng, std::size_t n) {
  std::string s(1, static_cast<char>('1' + rng() % 9));
  while (s.size() < n) s += static_cast<char>('0' + rng() % 10);
  return s;
}

std::string join(const Strings& v) {
  std::string s;
  for (const auto& e : v) s += e;
  return s;
}

// Turns text into one-character entries, the form that shuffle, shuffler and unshuffle take and
// return.
Strings split(const std::string& s) {
  Strings v;
  for (char c : s) v.emplace_back(1, c);
  return v;
}

// ---- Literal references, written from the rules rather than from the implementation. ----

Strings ref_shuffle(const std::string& k) {
  // Eleven passes over the 62 base entries; at step j, entry j swaps with the entry at the char
  // code of window digit j mod 16, taken mod 62. Digits '0'–'9' have codes 48–57, so a window
  // starting with '3' swaps entry 0 with entry 51 on every pass.
  Strings a = split(std::string(kestrune_wire::kBaseAlphabet));
  for (int pass = 0; pass < 11; ++pass)
    for (int j = 0; j < 62; ++j) std::swap(a[static_cast<std::size_t>(j)], a[static_cast<std::size_t>(
                                                                         static_cast<signed char>(k[j % 16]) % 62)]);
  return a;
}

// Intermediate values of one key advance: the multiplier group d, the product e, the divisor f and
// the quotient before the length rules. Tests read them to prove which branch ran.
struct Trace {
  std::string d, e, f, lraw;
};

// Reference key advance. The product of the key and its last nonzero three-digit group is divided
// by a three-digit group found near p. The quotient becomes the new key. The new position and
// index come from p + x + 16.
Gear ref_update(const std::string& k, int p, int x, Trace* t = nullptr) {
  // Walks back from the last three digits in steps of three. For "…123000000" the groups "000" and
  // "000" are skipped and d is "123".
  long at = static_cast<long>(k.size()) - 3;
  std::string d = k.substr(static_cast<std::size_t>(at), 3);
  while (d == "000") {
    at -= 3;
    d = k.substr(static_cast<std::size_t>(at), 3);
  }
  const std::string e = bigint::multiply(d, k);
  const int len = static_cast<int>(e.size());
  // A group starting at p is read only if p + 3 is inside the product; otherwise the first three
  // digits divide.
  std::string f = p + 3 >= len ? e.substr(0, 3) : e.substr(static_cast<std::size_t>(p), 3);
  // step begins at 3 but is raised to 6 before the first read, so the group at p + 3 is never
  // tried. After "000" at p, the reads go to p + 6, then p + 9, and so on.
  int step = 3;
  while (f == "000") {
    step += 3;
    // Once p + step reaches the end, the search stops on the first three digits. A read that
    // starts just short of the end can return only one or two digits.
    if (p + step >= len) {
      f = e.substr(0, 3);
      break;
    }
    f = e.substr(static_cast<std::size_t>(p + step), 3);
  }
  // A short tail such as "00" differs from "000" and ends the loop but has value zero, so it is
  // replaced by the first three digits. "01" has value 1 and is kept.
  if (std::stoi(f) <= 0) f = e.substr(0, 3);
  std::string l = bigint::divide(e, f);
  Gear g{"", x, 0};
  // Example: with a 100-digit quotient and p = 80, x = 3 gives 99 and the position moves there
  // with index x. x = 4 gives 100, which resets the position to 0 and takes the index from the
  // quotient's first digit.
  const int tpos = p + x + 16;
  if (tpos < static_cast<int>(l.size())) {
    g.firstPos = tpos;
  } else {
    g.firstPos = 0;
    g.index = l[0] - '0';
  }
  // The trace holds the quotient before it is cut or extended.
  if (t) *t = Trace{d, e, f, l};
  // The cut comes before the extension and the two cannot both apply. A 79-digit quotient gains
  // its own first 20 digits and becomes 99 digits.
  if (l.size() > 700) l = l.substr(0, 700);
  if (l.size() <= 79) l += l.substr(0, 20);
  g.key = l;
  return g;
}

// A leading '-' is dropped. If the window would reach or pass the end, it starts at 0 instead. A
// key shorter than w yields the whole key. Example: 250 digits, p = 234, w = 16 gives start 0.
std::string ref_window(const std::string& key, int p, std::size_t w) {
  std::string digits = key[0] == '-' ? key.substr(1) : key;
  const std::size_t start = static_cast<std::size_t>(p) + w >= digits.size() ? 0 : static_cast<std::size_t>(p);
  return digits.substr(start, w);
}

// Per-message key with the window padded by zero digits where the key is too short.
std::string ref_sym_key(const std::string& messageKey, int p, const Strings& perm) {
  // 224 digits form 32 groups of seven. Each group's digit sum (0–63) selects one permutation
  // entry, so the key has 32 characters.
  std::string w = ref_window(messageKey, p, 224);
  w.resize(224, '0');
  std::string key;
  for (int g = 0; g < 32; ++g) {
    int s = 0;
    for (int i = 0; i < 7; ++i) s += w[static_cast<std::size_t>(7 * g + i)] - '0';
    // Sums of 62 and 63 are clamped to 61. Seven nines sum to 63 and take the last entry;
    // "1234500" sums to 15 and takes entry 15.
    key += perm[static_cast<std::size_t>(std::min(s, 61))];
  }
  return key;
}

// EXPECT rather than ASSERT, so a mismatch reports every differing field of the gear.
void expect_same_gear(const Gear& a, const Gear& b) {
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.firstPos, b.firstPos);
}

// ---- Small operations. ----

TEST(KestruneBasics, ModAndCharValue) {
  // mod returns a value in [0, n) even for negative input. For example, -63 gives 61 and -1 gives
  // 61, unlike the built-in % operator, which would give -1.
  const int mods[][3] = {{7, 62, 7}, {-1, 62, 61}, {-62, 62, 0}, {124, 62, 0}, {-63, 62, 61}, {70, 62, 8}};
  for (const auto& m : mods) EXPECT_EQ(CPPKestrune::mod(m[0], m[1]), m[2]) << m[0];
  // Digits keep their value; letters give their alphabet position from 1, with upper and lower
  // case alike.
  const std::pair<char, int> values[] = {{'0', 0}, {'7', 7}, {'9', 9}, {'a', 1}, {'A', 1},
                                         {'b', 2}, {'B', 2}, {'z', 26}, {'Z', 26}};
  for (const auto& [c, v] : values) EXPECT_EQ(CPPKestrune::charValue(c), v) << c;
}

TEST(KestruneWindow, StartsAtZeroWhenItWouldReachTheEnd) {
  std::mt19937_64 rng(11);
  const std::string key = random_digits(rng, 250);
  // 240 + 16 passes the 250-digit end, so the window falls back to the start.
  EXPECT_EQ(CPPKestrune::keyWindow(key, 240, 16), key.substr(0, 16));
  EXPECT_EQ(CPPKestrune::keyWindow(key, 234, 16), key.substr(0, 16));  // 234 + 16 == 250
  EXPECT_EQ(CPPKestrune::keyWindow(key, 233, 16), key.substr(233, 16));  // ends before the last digit
  EXPECT_EQ(CPPKestrune::keyWindow("-" + key, 233, 16), key.substr(233, 16));  // sign removed
  // 25 + 224 = 249 stays short of 250 and keeps the position. The next line's 26 + 224 = 250
  // resets it.
  EXPECT_EQ(CPPKestrune::keyWindow(key, 25, 224), key.substr(25, 224));
  EXPECT_EQ(CPPKestrune::keyWindow(key, 26, 224), key.substr(0, 224));
  // 5 + 224 passes the end of 100 digits, so the start is 0 and the window is all 100 digits.
  EXPECT_EQ(CPPKestrune::keyWindow(key.substr(0, 100), 5, 224), key.substr(0, 100));  // short key
}

TEST(KestruneShuffle, MatchesElevenLiteralPassesAndIsAPermutation) {
  std::mt19937_64 rng(12);
  const std::set<char> charset(kCharset.begin(), kCharset.end());
  for (int i = 0; i < 300; ++i) {
    const std::string w = random_digits(rng, 16);
    const Strings perm = CPPKestrune::shuffle(w);
    ASSERT_EQ(perm, ref_shuffle(w)) << w;
    ASSERT_EQ(perm, CPPKestrune::shuffle(w));  // deterministic
    const std::string joined = join(perm);
    ASSERT_EQ(joined.size(), 62u);
    // 62 entries whose set equals the 62-character set means no character is repeated or missing.
    ASSERT_EQ(std::set<char>(joined.begin(), joined.end()), charset);
  }
}

TEST(KestruneShuffle, UnshuffleInvertsShuffler) {
  std::mt19937_64 rng(13);
  for (int i = 0; i < 300; ++i) {
    const std::string w = random_digits(rng, 16);
    Strings v;
    for (int j = 0; j < 16; ++j) v.emplace_back(1, kCharset[rng() % 62]);
    // shuffler and unshuffle work on a 16-entry vector keyed by a 16-digit window. Random entries
    // may repeat, so a sorted comparison checks that the entries are only moved.
    const Strings s = CPPKestrune::shuffler(w, v);
    Strings sorted_v = v, sorted_s = s;
    std::sort(sorted_v.begin(), sorted_v.end());
    std::sort(sorted_s.begin(), sorted_s.end());
    ASSERT_EQ(sorted_s, sorted_v);  // a permutation of the entries
    ASSERT_EQ(CPPKestrune::unshuffle(w, s), v) << w;
  }
  // A window of all-zero digits swaps entry i with entry 48 mod 16 = 0 for every i.
  Strings v = split("ABCDEFGHIJKLMNOP");
  // Swapping entries 0 through 15 with entry 0 in turn carries each letter into slot 0 and then
  // moves it on to the next slot. A ends in slot 1, B in slot 2, and P is left in slot 0.
  EXPECT_EQ(join(CPPKestrune::shuffler(std::string(16, '0'), v)), "PABCDEFGHIJKLMNO");
}

// ---- The key advance. ----

TEST(KestruneUpdateKey, AgreesWithTheLiteralRulesOnRandomKeys) {
  std::mt19937_64 rng(14);
  for (int i = 0; i < 3000; ++i) {
    // Keys of 80 to 719 digits. p may run up to 7 past the key length, so the "p + 3 beyond the
    // product" branch is hit along with the ordinary ones.
    const std::string k = random_digits(rng, 80 + rng() % 640);
    const int p = static_cast<int>(rng() % (k.size() + 8));
    const int x = static_cast<int>(rng() % 10);
    SCOPED_TRACE(k + " p=" + std::to_string(p) + " x=" + std::to_string(x));
    expect_same_gear(CPPKestrune::updateKey(k, p, x), ref_update(k, p, x));
    // Stops on the first mismatch so that one fault in the advance does not produce thousands of
    // reports.
    if (HasFailure()) return;
  }
}

TEST(KestruneUpdateKey, MultiplierGroupSkipsZeroGroups) {
  std::mt19937_64 rng(15);
  const std::string body = random_digits(rng, 120);
  // "007000" shows that a group with leading zeros counts as nonzero; only the exact text "000" is
  // skipped.
  const std::pair<std::string, std::string> cases[] = {
      {body + "456", "456"},
      {body + "123000", "123"},
      {body + "123000000", "123"},
      {body + "007000", "007"},
  };
  for (const auto& [k, group] : cases) {
    Trace t;
    const Gear expected = ref_update(k, 10, 3, &t);
    EXPECT_EQ(t.d, group);
    EXPECT_EQ(t.e, bigint::multiply(k, group));
    expect_same_gear(CPPKestrune::updateKey(k, 10, 3), expected);
  }
}

TEST(KestruneUpdateKey, DivisorSearchTriesPThenPPlus6ThenFirstDigits) {
  // Keys ending in "001" make the product equal to the key, so the divisor groups are chosen
  // by hand: "000" at p, a decoy at p + 3 (never tried), and the group looked for after it.
  std::mt19937_64 rng(16);
  // The head starts with "987", so whenever the product equals the key, the first-three-digits
  // fallback divides by 987. p points just past the head.
  const std::string head = "987" + random_digits(rng, 100);
  const int p = static_cast<int>(head.size());
  struct DivisorCase {
    std::string key;
    int p;
    std::string divisor;
  };
  // In the "01" case the tail reads "000" "940" "01". The read at p + 6 gets the last two digits,
  // "01", which has value 1 and is used as the divisor.
  const DivisorCase cases[] = {
      {head + "123" + random_digits(rng, 40) + "001", p, "123"},           // group at p
      {head + "000" + "555" + "042" + random_digits(rng, 30) + "001", p, "042"},  // p + 6
      {head + "000" + "555" + "000" + "777" + random_digits(rng, 30) + "001", p, "777"},  // p + 9
      {head + "000" + "001", p, "987"},           // p + 6 is the end of the product: first three
      {head + "000" + "94" + "001", p, "01"},   // p + 6 is two digits before the end: "01"
      {head + "001", p + 1, "987"},               // p + 3 >= length: first three
  };
  for (const auto& c : cases) {
    Trace t;
    const Gear expected = ref_update(c.key, c.p, 2, &t);
    ASSERT_EQ(t.e, c.key);
    EXPECT_EQ(t.f, c.divisor) << c.key;
    EXPECT_EQ(t.lraw, bigint::divide(c.key, c.divisor));
    expect_same_gear(CPPKestrune::updateKey(c.key, c.p, 2), expected);
  }
}

TEST(KestruneUpdateKey, ZeroShortTailFallsBackToFirstDigits) {
  // The key ends in "010", so the product is the key times ten and ends in "000" "9" "0100":
  // "000" at p, a decoy at p + 3 and the two-digit tail "00" at p + 6, whose value is 0, so the
  // first three digits of the product divide.
  std::mt19937_64 rng(17);
  // The last group "010" is nonzero, so the multiplier is 10 and the product is the key with one
  // extra zero.
  const std::string head = "64" + random_digits(rng, 90);
  const std::string key = head + "000" + "9" + "010";
  const int p = static_cast<int>(key.size() + 1 - 8);  // product length - 8
  Trace t;
  const Gear expected = ref_update(key, p, 1, &t);
  ASSERT_EQ(t.e, key + "0");
  ASSERT_EQ(t.e.substr(static_cast<std::size_t>(p), 3), "000");
  ASSERT_EQ(t.e.substr(static_cast<std::size_t>(p + 6)), "00");
  EXPECT_EQ(t.f, t.e.substr(0, 3));
  expect_same_gear(CPPKestrune::updateKey(key, p, 1), expected);
}

// Even tries use 700-digit keys, whose quotients can exceed 700 digits. Odd tries use 80 to 82
// digits, whose quotients can land on 79 or 80. The loop ends once all three cases are seen.
TEST(KestruneUpdateKey, LengthRulesCutAt700AndExtendShortKeys) {
  std::mt19937_64 rng(18);
  bool cut = false, extended = false, eighty = false;
  for (int i = 0; i < 20000 && !(cut && extended && eighty); ++i) {
    const bool long_key = i % 2 == 0;
    const std::string k = random_digits(rng, long_key ? 700 : 80 + rng() % 3);
    // p stays at least 20 below the key length.
    const int p = static_cast<int>(rng() % (k.size() - 20));
    Trace t;
    const Gear expected = ref_update(k, p, 4, &t);
    const Gear got = CPPKestrune::updateKey(k, p, 4);
    expect_same_gear(got, expected);
    if (t.lraw.size() > 700) {
      cut = true;
      EXPECT_EQ(got.key, t.lraw.substr(0, 700));
    } else if (t.lraw.size() == 79) {
      extended = true;
      EXPECT_EQ(got.key.size(), 99u);
      EXPECT_EQ(got.key, t.lraw + t.lraw.substr(0, 20));
    } else if (t.lraw.size() == 80) {
      eighty = true;
      EXPECT_EQ(got.key, t.lraw);
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(extended);
  EXPECT_TRUE(eighty);
}

TEST(KestruneUpdateKey, JumpEqualToLengthResetsPositionAndIndex) {
  std::mt19937_64 rng(19);
  for (int i = 0; i < 50; ++i) {
    const std::string k = random_digits(rng, 200 + rng() % 400);
    const int p = static_cast<int>(rng() % 100);
    Trace t;
    // d, e, f and the quotient do not depend on x, so the quotient length found with x = 0 holds
    // for every x used below.
    ref_update(k, p, 0, &t);
    const int len = static_cast<int>(t.lraw.size());
    // p + x + 16 then equals the quotient length exactly, the smallest jump that resets.
    const int x_reset = len - p - 16;  // T == len(L)
    const Gear reset = CPPKestrune::updateKey(k, p, x_reset);
    EXPECT_EQ(reset.firstPos, 0);
    EXPECT_EQ(reset.index, t.lraw[0] - '0');
    const Gear moved = CPPKestrune::updateKey(k, p, x_reset - 1);  // T == len(L) - 1
    // One less stays inside the quotient, so the position moves to its last digit and the index
    // keeps x.
    EXPECT_EQ(moved.firstPos, len - 1);
    EXPECT_EQ(moved.index, x_reset - 1);
  }
}

TEST(KestruneUpdateKey, HandshakeAdvanceKeepsSignAndDigits) {
  std::mt19937_64 rng(20);
  for (int i = 0; i < 100; ++i) {
    const std::string k = random_digits(rng, 250);
    const int p = static_cast<int>(rng() % 250), x = static_cast<int>(rng() % 10);
    // The handshake advance strips the sign, advances the digits as updateKey does, and puts the
    // sign back. The index and position are the same either way.
    const Gear pos = CPPKestrune::updateHandshakeKey(k, p, x);
    const Gear neg = CPPKestrune::updateHandshakeKey("-" + k, p, x);
    expect_same_gear(pos, CPPKestrune::updateKey(k, p, x));
    EXPECT_EQ(neg.key, "-" + pos.key);
    EXPECT_EQ(neg.index, pos.index);
    EXPECT_EQ(neg.firstPos, pos.firstPos);
  }
}

// ---- Chains. ----

TEST(KestruneChain, CodeDescribesTheCreatorsKeys) {
  std::set<std::string> codes;
  for (int i = 0; i < 40; ++i) {
    const RatchetCPP a = CPPKestrune::CreateChain();
    const std::string& code = a.recipientCode;
    // Layout: 8 janus characters, a sign letter, then 40 base64 characters that decode to a
    // 72-digit chain number x.
    ASSERT_EQ(code.size(), 49u);
    ASSERT_TRUE(code[8] == 'L' || code[8] == 'S');
    EXPECT_TRUE(a.isValid);
    EXPECT_FALSE(a.getsymKey);
    EXPECT_TRUE(a.validationCode.empty() && a.symKey.empty() && a.error.empty());
    EXPECT_EQ(a.janusKey, code.substr(0, 8));
    EXPECT_EQ(a.janusKey.find_first_not_of(kCharset), std::string::npos);
    const std::string x = decode_base64(code.substr(9));
    ASSERT_EQ(x.size(), 72u);
    ASSERT_NE(x[0], '0');
    // Each key is x times its own multiplier. The handshake key is negative exactly when the
    // letter is 'S', and its index comes from the unsigned product.
    const std::string hk = bigint::multiply(x, std::string(kestrune_wire::kHandshakeMultiplier));
    EXPECT_EQ(a.handshakeKey, (code[8] == 'S' ? "-" : "") + hk);
    EXPECT_EQ(a.shuffleKey, bigint::multiply(x, std::string(kestrune_wire::kShuffleMultiplier)));
    EXPECT_EQ(a.otpKey, bigint::multiply(x, std::string(kestrune_wire::kOtpMultiplier)));
    EXPECT_EQ(a.messageKey, bigint::multiply(x, std::string(kestrune_wire::kMessageMultiplier)));
    EXPECT_EQ(a.handshakeyKeyIndex, hk[0] - '0');
    EXPECT_EQ(a.shuffleKeyIndex, a.shuffleKey[0] - '0');
    EXPECT_EQ(a.otpKeyIndex, a.otpKey[0] - '0');
    EXPECT_EQ(a.messageKeyIndex, a.messageKey[0] - '0');
    // The first positions come from janus characters 0, 2, 3 and 7, read through charValue.
    EXPECT_EQ(a.handshakeKeyFirstPos, CPPKestrune::charValue(code[0]));
    EXPECT_EQ(a.messageKeyFirstPos, CPPKestrune::charValue(code[2]));
    EXPECT_EQ(a.otpKeyFirstPos, CPPKestrune::charValue(code[3]));
    EXPECT_EQ(a.shuffleKeyFirstPos, CPPKestrune::charValue(code[7]));
    codes.insert(code);
    codes.insert(code.substr(0, 8));
    codes.insert(code.substr(9));
  }
  // Forty chains times three inserted strings is 120. Any repeat, or any overlap between codes,
  // janus prefixes and numbers, would make the set smaller.
  EXPECT_EQ(codes.size(), 120u);  // no janus characters or chain number repeats
}

TEST(KestruneChain, AddChainRebuildsTheOtherEnd) {
  for (int i = 0; i < 20; ++i) {
    const RatchetCPP a = CPPKestrune::CreateChain();
    // The accepting end rebuilds every key and counter from the code alone. Its handshake key has
    // the opposite sign, and its own recipientCode is "/0".
    const RatchetCPP b = CPPKestrune::AddChain(a.recipientCode);
    ASSERT_TRUE(b.isValid);
    EXPECT_EQ(b.recipientCode, "/0");
    EXPECT_EQ(b.janusKey, a.janusKey);
    const bool a_negative = a.handshakeKey[0] == '-';
    EXPECT_EQ(a_negative, a.recipientCode[8] == 'S');
    EXPECT_EQ(b.handshakeKey, a_negative ? a.handshakeKey.substr(1) : "-" + a.handshakeKey);
    EXPECT_EQ(b.shuffleKey, a.shuffleKey);
    EXPECT_EQ(b.otpKey, a.otpKey);
    EXPECT_EQ(b.messageKey, a.messageKey);
    const int32_t fa[] = {a.handshakeyKeyIndex, a.handshakeKeyFirstPos, a.shuffleKeyIndex, a.shuffleKeyFirstPos,
                          a.otpKeyIndex, a.otpKeyFirstPos, a.messageKeyIndex, a.messageKeyFirstPos};
    const int32_t fb[] = {b.handshakeyKeyIndex, b.handshakeKeyFirstPos, b.shuffleKeyIndex, b.shuffleKeyFirstPos,
                          b.otpKeyIndex, b.otpKeyFirstPos, b.messageKeyIndex, b.messageKeyFirstPos};
    EXPECT_TRUE(std::equal(std::begin(fa), std::end(fa), std::begin(fb)));
  }
}

TEST(KestruneChain, SignLetterAndMalformedCodes) {
  const RatchetCPP a = CPPKestrune::CreateChain();
  std::string code = a.recipientCode;
  // At the accepting end, 'L' gives a negative handshake key. 'S' (see the previous test) and any
  // other letter give a positive one.
  code[8] = 'Q';  // neither L nor S: a positive handshake key
  const RatchetCPP q = CPPKestrune::AddChain(code);
  EXPECT_TRUE(q.isValid);
  EXPECT_NE(q.handshakeKey[0], '-');
  code[8] = 'L';
  EXPECT_EQ(CPPKestrune::AddChain(code).handshakeKey[0], '-');
  // Only character 0 sets the handshake position, so changing character 1 leaves it at
  // charValue('7') = 7.
  code[0] = '7';
  code[1] = 'b';
  const RatchetCPP first = CPPKestrune::AddChain(code);
  EXPECT_EQ(first.handshakeKeyFirstPos, 7);

  // Codes of 0 and 9 characters are refused with a record marked invalid rather than an exception.
  for (const std::string& shortCode : {std::string(), std::string("ABCDEFGHL"), a.recipientCode.substr(0, 9)}) {
    const RatchetCPP r = CPPKestrune::AddChain(shortCode);
    EXPECT_FALSE(r.isValid);
    EXPECT_EQ(r.error, "KESTRUNE ERROR: Error Generating Ratchets f: CPPKestrune");
    EXPECT_EQ(r.handshakeKey, "/0");
  }
  std::string bad = a.recipientCode;
  // A '=' inside the base64 part makes the decode throw, and the exception leaves AddChain
  // uncaught.
  bad[20] = '=';
  EXPECT_THROW(CPPKestrune::AddChain(bad), std::runtime_error);
}

// ---- Blocks. ----

struct Ends {
  RatchetCPP sender, receiver;
};

Ends new_chain() {
  Ends e;
  e.sender = CPPKestrune::CreateChain();
  e.receiver = CPPKestrune::AddChain(e.sender.recipientCode);
  return e;
}

// Every field matches between the two ends except the handshake key, which is the same digits with
// the opposite sign.
void expect_ends_agree(const RatchetCPP& s, const RatchetCPP& r) {
  EXPECT_EQ(s.janusKey, r.janusKey);
  EXPECT_EQ(s.shuffleKey, r.shuffleKey);
  EXPECT_EQ(s.otpKey, r.otpKey);
  EXPECT_EQ(s.messageKey, r.messageKey);
  EXPECT_EQ(s.handshakeKey[0] == '-' ? s.handshakeKey.substr(1) : "-" + s.handshakeKey, r.handshakeKey);
  EXPECT_EQ(s.handshakeyKeyIndex, r.handshakeyKeyIndex);
  EXPECT_EQ(s.handshakeKeyFirstPos, r.handshakeKeyFirstPos);
  EXPECT_EQ(s.shuffleKeyIndex, r.shuffleKeyIndex);
  EXPECT_EQ(s.shuffleKeyFirstPos, r.shuffleKeyFirstPos);
  EXPECT_EQ(s.otpKeyIndex, r.otpKeyIndex);
  EXPECT_EQ(s.otpKeyFirstPos, r.otpKeyFirstPos);
  EXPECT_EQ(s.messageKeyIndex, r.messageKeyIndex);
  EXPECT_EQ(s.messageKeyFirstPos, r.messageKeyFirstPos);
}

// One message: the sender seals, the receiver verifies; both advance. Returns the token.
std::string send_one(RatchetCPP& sender, RatchetCPP& receiver) {
  sender.getsymKey = true;
  receiver.getsymKey = true;
  const RatchetCPP s2 = CPPKestrune::AddBlock(sender);
  const RatchetCPP r2 = CPPKestrune::VerifyAndUpdateBlock(receiver, s2.validationCode);
  EXPECT_EQ(s2.validationCode.size(), 16u);
  EXPECT_EQ(s2.validationCode.find_first_not_of(kCharset), std::string::npos);
  EXPECT_TRUE(r2.isValid) << r2.error;
  EXPECT_EQ(s2.symKey.size(), 32u);
  EXPECT_EQ(s2.symKey, r2.symKey);
  // The per-message key follows the rule from the input's message key and OTP window.
  EXPECT_EQ(s2.symKey, ref_sym_key(sender.messageKey, sender.messageKeyFirstPos,
                                   ref_shuffle(ref_window(sender.otpKey, sender.otpKeyFirstPos, 16))));
  // Every key advances exactly as updateKey says, from the input's own fields.
  expect_same_gear(Gear{s2.shuffleKey, s2.shuffleKeyIndex, s2.shuffleKeyFirstPos},
                   CPPKestrune::updateKey(sender.shuffleKey, sender.shuffleKeyFirstPos, sender.shuffleKeyIndex));
  expect_same_gear(Gear{s2.otpKey, s2.otpKeyIndex, s2.otpKeyFirstPos},
                   CPPKestrune::updateKey(sender.otpKey, sender.otpKeyFirstPos, sender.otpKeyIndex));
  expect_same_gear(Gear{s2.messageKey, s2.messageKeyIndex, s2.messageKeyFirstPos},
                   CPPKestrune::updateKey(sender.messageKey, sender.messageKeyFirstPos, sender.messageKeyIndex));
  expect_same_gear(Gear{s2.handshakeKey, s2.handshakeyKeyIndex, s2.handshakeKeyFirstPos},
                   CPPKestrune::updateHandshakeKey(sender.handshakeKey, sender.handshakeKeyFirstPos,
                                                   sender.handshakeyKeyIndex));
  // The flag, the creator's code and the receiver's token are all cleared on the advanced states.
  EXPECT_FALSE(s2.getsymKey || r2.getsymKey);
  EXPECT_TRUE(s2.recipientCode.empty() && r2.recipientCode.empty() && r2.validationCode.empty());
  expect_ends_agree(s2, r2);
  // Both ends are replaced only after the checks, so the next message starts from states that
  // advanced together.
  sender = s2;
  receiver = r2;
  return s2.validationCode;
}

TEST(KestruneBlock, FiftyMessagesInLockstepBothWays) {
  for (int chain = 0; chain < 4; ++chain) {
    Ends e = new_chain();
    // Creator to acceptor, then the acceptor's end sending back on a second pair of states.
    Ends back{e.receiver, e.sender};
    for (int i = 0; i < 50; ++i) {
      send_one(e.sender, e.receiver);
      send_one(back.sender, back.receiver);
      if (HasFailure()) return;
    }
  }
}

TEST(KestruneBlock, ReplayedSwappedAndMisSizedTokensAreRefused) {
  Ends e = new_chain();
  const std::string t1 = send_one(e.sender, e.receiver);
  // Replay of the token just accepted.
  const RatchetCPP replay = CPPKestrune::VerifyAndUpdateBlock(e.receiver, t1);
  EXPECT_FALSE(replay.isValid);
  EXPECT_EQ(replay.error, "INVALID BLOCK DETECTED");
  EXPECT_EQ(replay.handshakeKey, "/0");

  // Two tokens verified in the wrong order: the first check already fails.
  const RatchetCPP s2 = CPPKestrune::AddBlock(e.sender);
  // s2 and s3 are sealed one after the other without the receiver seeing either.
  const RatchetCPP s3 = CPPKestrune::AddBlock(s2);
  // The serialized text is a snapshot used to show that a refused token leaves the input record
  // unchanged.
  const std::string receiver_text = e.receiver.Serialize();
  const RatchetCPP swapped = CPPKestrune::VerifyAndUpdateBlock(e.receiver, s3.validationCode);
  EXPECT_FALSE(swapped.isValid);
  EXPECT_EQ(swapped.error, "INVALID BLOCK DETECTED");
  EXPECT_EQ(e.receiver.Serialize(), receiver_text);  // the input state is left unchanged
  // The receiver's state is still the one before s2, so the token s2 is still accepted.
  EXPECT_TRUE(CPPKestrune::VerifyAndUpdateBlock(e.receiver, s2.validationCode).isValid);

  // Tokens of 15, 17 and 0 characters are refused with an empty error. The size check comes before
  // any comparison, which would otherwise report a mismatch.
  for (const std::string& bad : {s2.validationCode.substr(0, 15), s2.validationCode + "A", std::string()}) {
    const RatchetCPP r = CPPKestrune::VerifyAndUpdateBlock(e.receiver, bad);
    EXPECT_FALSE(r.isValid);
    EXPECT_EQ(r.error, "");
  }
  // Characters outside the set: position 62 in the substitution, refused, no fault.
  const RatchetCPP junk = CPPKestrune::VerifyAndUpdateBlock(e.receiver, "!!!!!!!!########");
  EXPECT_FALSE(junk.isValid);
  EXPECT_EQ(junk.error, "INVALID BLOCK DETECTED");
}

TEST(KestruneBlock, NoPerMessageKeyWithoutGetsymKey) {
  Ends e = new_chain();
  e.sender.getsymKey = false;
  e.receiver.getsymKey = false;
  const RatchetCPP s2 = CPPKestrune::AddBlock(e.sender);
  const RatchetCPP r2 = CPPKestrune::VerifyAndUpdateBlock(e.receiver, s2.validationCode);
  ASSERT_TRUE(r2.isValid);
  EXPECT_TRUE(s2.symKey.empty());
  EXPECT_TRUE(r2.symKey.empty());
}

TEST(KestruneBlock, ShortMessageKeysStillAgree) {
  // Message keys shorter than the 224-digit window: the missing digits count as zero, at both
  // ends alike.
  std::mt19937_64 rng(21);
  for (const std::size_t len : {80u, 99u, 150u, 223u}) {
    Ends e = new_chain();
    const std::string short_key = random_digits(rng, len);
    // Both ends get the same short key, so they stay in lockstep.
    e.sender.messageKey = e.receiver.messageKey = short_key;
    for (int i = 0; i < 5; ++i) {
      const std::string key_before = e.sender.messageKey;
      const int pos_before = e.sender.messageKeyFirstPos;
      const std::string otp_window = CPPKestrune::keyWindow(e.sender.otpKey, e.sender.otpKeyFirstPos, 16);
      e.sender.getsymKey = true;
      // AddBlock is run on the sender before send_one to read the per-message key. deriveSymKey
      // must give the same key from the pre-advance message key, its position and the OTP window.
      const RatchetCPP peek = CPPKestrune::AddBlock(e.sender);
      EXPECT_EQ(peek.symKey, CPPKestrune::deriveSymKey(key_before, pos_before, otp_window));
      send_one(e.sender, e.receiver);
      if (HasFailure()) return;
    }
  }
}

TEST(KestruneBlock, OutOfDomainStatesNeverFault) {
  // States no chain produces (a default record, texts read back as "NULL", negative or huge
  // positions, keys shorter than a window or than three digits) give deterministic results at
  // both ends and never read outside a text.
  RatchetCPP blank;
  RatchetCPP nulls;
  // A record read back from comma-separated text, with "NULL" and empty fields mixed in.
  nulls.Deserialize("NULL,NULL,1,NULL,1,2,NULL,3,4,,5,6,1,NULL,7,8,NULL,NULL,");
  Ends e = new_chain();
  RatchetCPP tiny_s = e.sender, tiny_r = e.receiver;
  tiny_s.shuffleKey = tiny_r.shuffleKey = "7";
  tiny_s.otpKey = tiny_r.otpKey = "";
  tiny_s.messageKey = tiny_r.messageKey = "00";
  tiny_s.handshakeKey = "12";
  tiny_r.handshakeKey = "-12";
  tiny_s.handshakeKeyFirstPos = tiny_r.handshakeKeyFirstPos = -40;
  // A position of 2^30 is far past any key end, and the index below is -2^30.
  tiny_s.otpKeyFirstPos = tiny_r.otpKeyFirstPos = 1 << 30;
  tiny_s.messageKeyIndex = tiny_r.messageKeyIndex = -(1 << 30);
  for (RatchetCPP* s : {&blank, &nulls, &tiny_s}) {
    s->getsymKey = true;
    const RatchetCPP a = CPPKestrune::AddBlock(*s);
    EXPECT_TRUE(a.isValid);
    // The token is 8 characters plus at most 8 from the janus key. A normal chain gives 16, and an
    // empty janus key gives 8.
    EXPECT_EQ(a.validationCode.size(), 8 + std::min<std::size_t>(s->janusKey.size(), 8));
  }
  // Ten rounds from the tiny keys must still keep the two ends equal at every step.
  for (int i = 0; i < 10; ++i) {
    tiny_s.getsymKey = tiny_r.getsymKey = true;
    RatchetCPP s2 = CPPKestrune::AddBlock(tiny_s);
    RatchetCPP r2 = CPPKestrune::VerifyAndUpdateBlock(tiny_r, s2.validationCode);
    ASSERT_TRUE(r2.isValid) << i;
    EXPECT_EQ(s2.symKey, r2.symKey);
    expect_ends_agree(s2, r2);
    tiny_s = s2;
    tiny_r = r2;
  }
  // Keys that are empty, all zeros, shorter than a group, "/0" or contain letters must still
  // advance to a nonempty all-digit key.
  for (const char* k : {"", "0", "00", "000", "000000", "1000", "/0", "NULL", "12a45"}) {
    const Gear g = CPPKestrune::updateKey(k, 2, 1);
    EXPECT_FALSE(g.key.empty()) << k;
    EXPECT_EQ(g.key.find_first_not_of("0123456789"), std::string::npos) << k;
  }
}

}  // namespace
