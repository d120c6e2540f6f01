// The ratchet record's text form: the exact text of a default record, round trips, the field
// count rule, the NULL quirks of numbers and texts, and the `error` field staying out of it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "store/ratchet.h"

namespace {

// Pins down the comma-separated text form of RatchetCPP by comparing Serialize output with literal
// texts and by feeding texts to Deserialize. kDefaultText is the exact text of a default record:
// 18 pieces each followed by a comma, where five empty texts appear as NULL while shuffleKey and
// otpKey appear as empty pieces. Helpers build a record with every field set, compare all fields
// except error, and turn Deserialize's outcome into a string so the field-count cases fit in one
// table. Each test builds its own records, so no state carries between tests.
constexpr const char* kDefaultText = "NULL,NULL,0,/0,0,0,,0,0,,0,0,0,NULL,0,0,NULL,NULL,";

// Every field gets a distinct value, with the shuffle numbers at the int32 maximum and minimum, so
// a swapped or truncated field shows in the round trip. No text holds a comma, because the comma
// separates pieces.
RatchetCPP filled_record() {
  RatchetCPP r;
  r.validationCode = "val";
  r.janusKey = "janus";
  r.isValid = true;
  r.handshakeKey = "hs/key+";
  r.handshakeyKeyIndex = 7;
  r.handshakeKeyFirstPos = -2;
  r.shuffleKey = "shuf";
  r.shuffleKeyIndex = 2147483647;
  // Written as -2147483647 - 1 because the literal 2147483648 is out of int range before negation.
  r.shuffleKeyFirstPos = -2147483647 - 1;
  r.otpKey = "otp";
  r.otpKeyIndex = 11;
  r.otpKeyFirstPos = 12;
  r.getsymKey = true;
  r.messageKey = "msg";
  r.messageKeyIndex = 13;
  r.messageKeyFirstPos = 14;
  r.symKey = "sym";
  r.recipientCode = "rcpt";
  return r;
}

// error is left out because it is not part of the text form.
void expect_same_fields(const RatchetCPP& a, const RatchetCPP& b) {
  EXPECT_EQ(a.validationCode, b.validationCode);
  EXPECT_EQ(a.janusKey, b.janusKey);
  EXPECT_EQ(a.isValid, b.isValid);
  EXPECT_EQ(a.handshakeKey, b.handshakeKey);
  EXPECT_EQ(a.handshakeyKeyIndex, b.handshakeyKeyIndex);
  EXPECT_EQ(a.handshakeKeyFirstPos, b.handshakeKeyFirstPos);
  EXPECT_EQ(a.shuffleKey, b.shuffleKey);
  EXPECT_EQ(a.shuffleKeyIndex, b.shuffleKeyIndex);
  EXPECT_EQ(a.shuffleKeyFirstPos, b.shuffleKeyFirstPos);
  EXPECT_EQ(a.otpKey, b.otpKey);
  EXPECT_EQ(a.otpKeyIndex, b.otpKeyIndex);
  EXPECT_EQ(a.otpKeyFirstPos, b.otpKeyFirstPos);
  EXPECT_EQ(a.getsymKey, b.getsymKey);
  EXPECT_EQ(a.messageKey, b.messageKey);
  EXPECT_EQ(a.messageKeyIndex, b.messageKeyIndex);
  EXPECT_EQ(a.messageKeyFirstPos, b.messageKeyFirstPos);
  EXPECT_EQ(a.symKey, b.symKey);
  EXPECT_EQ(a.recipientCode, b.recipientCode);
}

// Returns the exception message, or "accepted" when Deserialize returns normally. Only
// std::runtime_error is caught, so other exception types escape to the test.
std::string field_count_error(const std::string& text) {
  RatchetCPP r;
  try {
    r.Deserialize(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(RatchetRecordText, DefaultRecordTextAndItsReading) {
  const RatchetCPP def;
  EXPECT_EQ(def.Serialize(), kDefaultText);

  RatchetCPP back;
  back.Deserialize(kDefaultText);
  // Empty texts of the NULL-written fields come back as the four characters NULL.
  for (const std::string* s :
       {&back.validationCode, &back.janusKey, &back.messageKey, &back.symKey, &back.recipientCode})
    EXPECT_EQ(*s, "NULL");
  // The fourth piece is the two characters "/0" and reads back unchanged.
  EXPECT_EQ(back.handshakeKey, "/0");
  EXPECT_EQ(back.shuffleKey, "");
  EXPECT_EQ(back.otpKey, "");
  EXPECT_FALSE(back.isValid);
  EXPECT_FALSE(back.getsymKey);
  for (int32_t v : {back.handshakeyKeyIndex, back.handshakeKeyFirstPos, back.shuffleKeyIndex,
                    back.shuffleKeyFirstPos, back.otpKeyIndex, back.otpKeyFirstPos,
                    back.messageKeyIndex, back.messageKeyFirstPos})
    EXPECT_EQ(v, 0);
  // Written again, the NULL texts stay NULL: the text is a fixed point.
  EXPECT_EQ(back.Serialize(), kDefaultText);
}

TEST(RatchetRecordText, FilledRecordRoundTripsEveryField) {
  const RatchetCPP original = filled_record();
  const std::string text = original.Serialize();
  EXPECT_EQ(text,
            "val,janus,1,hs/key+,7,-2,shuf,2147483647,-2147483648,otp,11,12,1,msg,13,14,sym,"
            "rcpt,");
  RatchetCPP back;
  back.Deserialize(text);
  expect_same_fields(back, original);
}

TEST(RatchetRecordText, FieldCountRule) {
  const std::string eighteen = kDefaultText;  // 18 pieces, final comma
  // Only the last comma is dropped, and the text still counts as 18 pieces.
  const std::string without_final_comma = eighteen.substr(0, eighteen.size() - 1);
  struct Case {
    const char* what;
    std::string text;
    const char* outcome;
  } cases[] = {
      {"18 pieces", eighteen, "accepted"},
      {"18 pieces without the final comma", without_final_comma, "accepted"},
      {"17 pieces", eighteen.substr(eighteen.find(',') + 1),
       "Deserialization error: Field count mismatch"},
      {"19 pieces", "NULL," + eighteen, "Deserialization error: Field count mismatch"},
      {"empty text", "", "Deserialization error: Field count mismatch"},
  };
  // "17 pieces" drops the first piece and "19 pieces" prepends a NULL piece. Empty text counts as
  // a mismatch rather than as a default record.
  for (const Case& c : cases) EXPECT_EQ(field_count_error(c.text), c.outcome) << c.what;
}

TEST(RatchetRecordText, NumberPiecesThatCannotBeRead) {
  RatchetCPP minus_one;
  // As the expected text shows in the eighth piece, -1 is written as NULL, and a NULL piece cannot
  // be read back as a number.
  minus_one.shuffleKeyIndex = -1;
  const std::string text = minus_one.Serialize();
  EXPECT_EQ(text, "NULL,NULL,0,/0,0,0,,NULL,0,,0,0,0,NULL,0,0,NULL,NULL,");
  RatchetCPP r;
  // A record holding -1 in a number field therefore does not survive a round trip: Serialize
  // writes it, but Deserialize throws std::invalid_argument.
  EXPECT_THROW(r.Deserialize(text), std::invalid_argument);
  // 2147483648 is one above the int32 maximum, so reading it throws std::out_of_range.
  EXPECT_THROW(r.Deserialize("NULL,NULL,0,/0,0,0,,2147483648,0,,0,0,0,NULL,0,0,NULL,NULL,"),
               std::out_of_range);
  // Leading white space and a sign are allowed; reading stops at the first non-digit.
  r.Deserialize("NULL,NULL,0,/0, +5,-3x,,0,0,,0,0,0,NULL,0,0,NULL,NULL,");
  EXPECT_EQ(r.handshakeyKeyIndex, 5);
  EXPECT_EQ(r.handshakeKeyFirstPos, -3);
}

TEST(RatchetRecordText, FlagsAreTrueOnlyForOne) {
  RatchetCPP r;
  // The third piece is 2 and the thirteenth is 1. Only the exact value 1 sets a flag.
  r.Deserialize("NULL,NULL,2,/0,0,0,,0,0,,0,0,1,NULL,0,0,NULL,NULL,");
  EXPECT_FALSE(r.isValid);
  EXPECT_TRUE(r.getsymKey);
}

TEST(RatchetRecordText, ErrorIsNotCarried) {
  RatchetCPP with_error = filled_record();
  with_error.error = "store read failed";
  const std::string text = with_error.Serialize();
  // Setting error changes nothing in the written text.
  EXPECT_EQ(text, filled_record().Serialize());

  RatchetCPP fresh;
  fresh.Deserialize(text);
  // The text carries no error, so a fresh record keeps its empty error.
  EXPECT_EQ(fresh.error, "");

  RatchetCPP kept;
  kept.error = "earlier failure";
  kept.Deserialize(text);
  // Deserialize leaves error as it was, so an earlier failure stays recorded after a successful
  // read.
  EXPECT_EQ(kept.error, "earlier failure");
}

}  // namespace
