#include "store/ratchet.h"

#include <sodium.h>

#include <string_view>

void wipe_string(std::string& s) noexcept {
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

RatchetCPP::~RatchetCPP() { wipe_texts(); }

void RatchetCPP::wipe_texts() noexcept {
  wipe_string(validationCode);
  wipe_string(janusKey);
  wipe_string(handshakeKey);
  wipe_string(shuffleKey);
  wipe_string(otpKey);
  wipe_string(messageKey);
  wipe_string(symKey);
  wipe_string(recipientCode);
}

namespace {

void put_text_or_null(std::string& out, const std::string& v) {
  out += v.empty() ? std::string_view("NULL") : std::string_view(v);
  out += ',';
}

void put_text(std::string& out, const std::string& v) {
  out += v;
  out += ',';
}

void put_flag(std::string& out, bool v) {
  out += v ? '1' : '0';
  out += ',';
}

void put_int(std::string& out, int32_t v) {
  if (v == -1) {
    out += "NULL,";
    return;
  }
  char buf[16];
  int n = 0;
  uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (v < 0) out += '-';
  while (n) out += buf[--n];
  out += ',';
}

// The number conversion of the text form: leading white space and a sign allowed, reading stops
// at the first non-digit; no digits at all or a value outside int32 is the conversion's error.
int32_t parse_int(std::string_view piece) {
  // Every number this program writes is a run of at most nine digits, possibly after a minus
  // sign; those are read here without a copy. Anything else (white space, a plus sign, trailing
  // text, ten or more digits, "NULL") goes to std::stoi, whose result and errors are the rule.
  std::size_t i = piece.size() > 0 && piece[0] == '-' ? 1 : 0;
  const std::size_t digits = piece.size() - i;
  if (digits >= 1 && digits <= 9) {
    int32_t value = 0;
    for (std::size_t j = i; j < piece.size(); ++j) {
      const char c = piece[j];
      if (c < '0' || c > '9') return static_cast<int32_t>(std::stoi(std::string(piece)));
      value = value * 10 + (c - '0');
    }
    return i == 1 ? -value : value;
  }
  return static_cast<int32_t>(std::stoi(std::string(piece)));
}

}  // namespace

std::string RatchetCPP::Serialize() const {
  std::string out;
  SerializeInto(out);
  return out;
}

void RatchetCPP::SerializeInto(std::string& out) const {
  out.clear();
  out.reserve(validationCode.size() + janusKey.size() + handshakeKey.size() + shuffleKey.size() +
              otpKey.size() + messageKey.size() + symKey.size() + recipientCode.size() + 120);
  put_text_or_null(out, validationCode);
  put_text_or_null(out, janusKey);
  put_flag(out, isValid);
  put_text(out, handshakeKey);
  put_int(out, handshakeyKeyIndex);
  put_int(out, handshakeKeyFirstPos);
  put_text(out, shuffleKey);
  put_int(out, shuffleKeyIndex);
  put_int(out, shuffleKeyFirstPos);
  put_text(out, otpKey);
  put_int(out, otpKeyIndex);
  put_int(out, otpKeyFirstPos);
  put_flag(out, getsymKey);
  put_text_or_null(out, messageKey);
  put_int(out, messageKeyIndex);
  put_int(out, messageKeyFirstPos);
  put_text_or_null(out, symKey);
  put_text_or_null(out, recipientCode);
}

void RatchetCPP::Deserialize(const std::string& text) {
  std::string_view pieces[18];
  std::size_t count = 0;
  std::size_t start = 0;
  const std::string_view all(text);
  while (start < all.size()) {
    std::size_t comma = all.find(',', start);
    std::size_t end = comma == std::string_view::npos ? all.size() : comma;
    if (count == 18) throw std::runtime_error("Deserialization error: Field count mismatch");
    pieces[count++] = all.substr(start, end - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != 18) throw std::runtime_error("Deserialization error: Field count mismatch");
  validationCode.assign(pieces[0]);
  janusKey.assign(pieces[1]);
  isValid = pieces[2] == "1";
  handshakeKey.assign(pieces[3]);
  handshakeyKeyIndex = parse_int(pieces[4]);
  handshakeKeyFirstPos = parse_int(pieces[5]);
  shuffleKey.assign(pieces[6]);
  shuffleKeyIndex = parse_int(pieces[7]);
  shuffleKeyFirstPos = parse_int(pieces[8]);
  otpKey.assign(pieces[9]);
  otpKeyIndex = parse_int(pieces[10]);
  otpKeyFirstPos = parse_int(pieces[11]);
  getsymKey = pieces[12] == "1";
  messageKey.assign(pieces[13]);
  messageKeyIndex = parse_int(pieces[14]);
  messageKeyFirstPos = parse_int(pieces[15]);
  symKey.assign(pieces[16]);
  recipientCode.assign(pieces[17]);
}
