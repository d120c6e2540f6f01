// Texts the cipher parses: the ratchet state's text form, radix-64 numbers and chain codes. A state
// or chain built from any of them is run through a block and a verification, which must not fault
// whatever the state holds.
#include <stdexcept>
#include <string>

#include "cipher/kestrune.h"
#include "cipher/radix64.h"
#include "fuzz/targets.h"
#include "store/ratchet.h"

namespace {

// Radix-64 decoding is quadratic in the text's length; chain codes are 49 characters.
constexpr std::size_t kMaxNumberText = 1024;

void exercise(RatchetCPP& state) {
  state.getsymKey = true;
  RatchetCPP sent = CPPKestrune::AddBlock(state);
  RatchetCPP verified = CPPKestrune::VerifyAndUpdateBlock(state, "ABCDEFGHabcdefgh");
  if (!sent.validationCode.empty()) verified = CPPKestrune::VerifyAndUpdateBlock(state, sent.validationCode);
}

bool has_null_int(const RatchetCPP& r) {
  for (int32_t v : {r.handshakeyKeyIndex, r.handshakeKeyFirstPos, r.shuffleKeyIndex, r.shuffleKeyFirstPos,
                    r.otpKeyIndex, r.otpKeyFirstPos, r.messageKeyIndex, r.messageKeyFirstPos})
    if (v == -1) return true;
  return false;
}

}  // namespace

void fuzz_ratchet_text(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RatchetCPP state;
  try {
    state.Deserialize(text);
  } catch (const std::runtime_error&) {
    return;
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  }
  // -1 is written as NULL, which does not read back as a number; every other state's text form
  // is a fixed point after one trip.
  const std::string once = state.Serialize();
  if (!has_null_int(state)) {
    RatchetCPP again;
    again.Deserialize(once);
    fuzz_require(again.Serialize() == once, "a state's text form reads back to the same text");
  }
  exercise(state);
}

void fuzz_radix64_addchain(const uint8_t* data, std::size_t size) {
  if (size > kMaxNumberText) return;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decimal = decode_base64(text);
    fuzz_require(!decimal.empty() && decimal.find_first_not_of("0123456789") == std::string::npos &&
                     (decimal == "0" || decimal[0] != '0'),
                 "a decoded number is decimal without leading zeros");
    const std::size_t first = text.find_first_not_of('A');
    const std::string expected = first == std::string::npos ? "A" : text.substr(first);
    fuzz_require(encode_base64(decimal) == expected, "a decoded number encodes back to its text");
  } catch (const std::runtime_error&) {
  }
  RatchetCPP chain;
  try {
    chain = CPPKestrune::AddChain(text);
  } catch (const std::runtime_error&) {
    return;
  }
  // A chain code that built a chain is installed as a valid state (as a received code is).
  if (chain.error.empty() && chain.handshakeKey != "/0") {
    chain.isValid = true;
    exercise(chain);
  }
}
