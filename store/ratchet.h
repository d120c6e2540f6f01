#pragma once
// RatchetCPP: the state of one direction of one ratchet layer of one tunnel. The same record is a
// row of a ratchet table (one column per field, same names, same order), a value in memory while
// it is worked on, and, while the gateway runs, a comma-separated text wrapped under layer1Key in
// the caches.
//
// Text form (Serialize): fields 1-18 in order, each followed by one comma; `error` is not written.
//   validationCode, janusKey, messageKey, symKey, recipientCode: the text, "NULL" when empty;
//   handshakeKey, shuffleKey, otpKey: the text as it is (empty stays empty);
//   isValid, getsymKey: "1" / "0";
//   the eight int32 fields: decimal, -1 written as "NULL".
// No escaping: no text field may contain a comma. Deserialize reads "NULL" back as the four
// characters NULL (not as an empty text).
#include <cstdint>
#include <stdexcept>
#include <string>

struct RatchetCPP {
  std::string validationCode;
  std::string janusKey;
  bool isValid = false;
  std::string handshakeKey = "/0";  // "/0": the state holds no chain yet
  int32_t handshakeyKeyIndex = 0;
  int32_t handshakeKeyFirstPos = 0;
  std::string shuffleKey;
  int32_t shuffleKeyIndex = 0;
  int32_t shuffleKeyFirstPos = 0;
  std::string otpKey;
  int32_t otpKeyIndex = 0;
  int32_t otpKeyFirstPos = 0;
  bool getsymKey = false;
  std::string messageKey;
  int32_t messageKeyIndex = 0;
  int32_t messageKeyFirstPos = 0;
  std::string symKey;
  std::string recipientCode;
  std::string error;

  RatchetCPP() = default;
  RatchetCPP(const RatchetCPP&) = default;
  RatchetCPP(RatchetCPP&&) noexcept = default;
  RatchetCPP& operator=(const RatchetCPP&) = default;
  RatchetCPP& operator=(RatchetCPP&&) noexcept = default;
  // Every text field of a state is key material or derived from it: wiped before release.
  ~RatchetCPP();
  // Wipes the key texts (zeros over their whole buffers, then empty; capacity kept).
  void wipe_texts() noexcept;

  std::string Serialize() const;
  // The same text into `out`, replacing its contents and reusing its capacity.
  void SerializeInto(std::string& out) const;
  // Overwrites fields 1-18 from a text form. Throws std::runtime_error with
  // "Deserialization error: Field count mismatch" when the text has not exactly 18 pieces, and
  // std::invalid_argument / std::out_of_range (the number conversion's own error) for an int32
  // piece that does not begin with a number or does not fit. `error` is left as it was.
  void Deserialize(const std::string& text);
};

// Overwrites a string's whole buffer (up to its capacity) with zeros and empties it.
void wipe_string(std::string& s) noexcept;
