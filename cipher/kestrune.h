#pragma once
// CPPKestrune: the ratchet cipher. It holds no state; every operation reads its arguments (and,
// for new material, the random source) and returns a new value. Both gateways of a tunnel run the
// deterministic parts on equal inputs and must obtain equal outputs character for character, so
// every rule, order of tests and constant below is wire behaviour.
//
// Keys are decimal digit texts (only the handshake key carries a sign, a leading "-"). The window
// of width w of a key at first position p starts at p, or at 0 when p + w >= the key's digit
// count (a negative p also starts at 0); it never reaches the last digit unless it starts at 0.
// Where a window would hold fewer than w digits (keys shorter than the window), the missing
// digits count as zero, identically at both ends.
#include <string>
#include <string_view>
#include <vector>

#include "store/ratchet.h"

// One advanced key: the new key text, its index and its first position. The key text is key
// material: move it into a record (whose destructor wipes it) rather than copying it.
struct Gear {
  std::string key;
  int index;
  int firstPos;
};

class CPPKestrune {
 public:
  // a mod b in [0, b): the truncated remainder, plus b when negative. b must be positive.
  static int mod(int a, int b);

  // The base alphabet permuted by a 16-digit window: 11 passes, each swapping entry j with entry
  // (code of window[j mod 16]) mod 62 for j = 0..61. Returns 62 one-character texts.
  static std::vector<std::string> shuffle(const std::string& window);
  // Permutes v: for i = 0..n-1 swap v[i] and v[(code of window[i mod 16]) mod n].
  static std::vector<std::string> shuffler(const std::string& window, std::vector<std::string> v);
  // Undoes shuffler with the same window: the same swaps in reverse order.
  static std::vector<std::string> unshuffle(const std::string& window, std::vector<std::string> v);

  // The key advance after every message (multiplier group, product, divisor group, quotient,
  // position and index rule, 700-digit cut, extension of short keys by their first 20 digits).
  static Gear updateKey(std::string key, int firstPos, int index);
  // The same advance on the digits of the signed handshake key; the result keeps the sign.
  static Gear updateHandshakeKey(std::string key, int firstPos, int index);

  // The window of width `width` of a key (sign removed) at `firstPos`, as held by the key: fewer
  // than `width` digits only when the key itself is shorter.
  static std::string keyWindow(const std::string& key, int firstPos, int width);
  // The 32-character per-message key from the message key's 224-digit window and the alphabet
  // permuted by the OTP window: character g is entry min(sum of window digits 7g..7g+6, 61).
  static std::string deriveSymKey(const std::string& messageKey, int messageKeyFirstPos,
                                  const std::string& otpWindow);

  // A digit's value, or for a letter its position in the alphabet (a/A = 1 ... z/Z = 26).
  static int charValue(char c);
  // n characters drawn uniformly from A-Z, a-z, 0-9, as one-character texts in draw order.
  static std::vector<std::string> randomizeAvailableLetters(int n);
  // A new chain number: an optional "-" (probability one half), then 72 digits, no leading zero.
  static std::string getString();

  // A new chain; its recipientCode is the 49-character chain code for the other gateway.
  static RatchetCPP CreateChain();
  // The accepting end of the chain described by a chain code. A code shorter than 10 characters
  // gives the failure result (isValid false); a character outside the radix-64 alphabet after
  // the ninth throws std::runtime_error from decode_base64.
  static RatchetCPP AddChain(std::string code);

  // The next sending state: validationCode is the 16-character block token, symKey the
  // per-message key when the input's getsymKey is set.
  static RatchetCPP AddBlock(const RatchetCPP& state);
  // The next receiving state when the token fits, or a fresh record with isValid false (error
  // "INVALID BLOCK DETECTED" when a token of the right length failed the check). The input state
  // is left unchanged.
  static RatchetCPP VerifyAndUpdateBlock(RatchetCPP& state, std::string token);

  // The same results written into `out`, which is first reset to a fresh record's values; its
  // texts keep their capacity, so a record reused for every message allocates nothing. `out` must
  // not be `state`.
  static void AddBlockInto(const RatchetCPP& state, RatchetCPP& out);
  static void VerifyAndUpdateBlockInto(const RatchetCPP& state, std::string_view token, RatchetCPP& out);
};
