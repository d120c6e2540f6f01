#pragma once
// Radix-64 number text: a non-negative decimal number written in base 64 with the digit alphabet
// below, most significant digit first. It shares only the alphabet with Base64 encoding of bytes;
// the fill character "=" is never written and never accepted. Chain codes carry their 72-digit
// chain number this way, in exactly 40 characters.
#include <string>
#include <string_view>

// Digit alphabet: the character at position v is the digit of value v.
inline constexpr std::string_view base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Divides the decimal text by 64 in place and returns the remainder (0-63). The text becomes the
// quotient without leading zeros; a zero quotient leaves it empty.
int divideBy64AndGetRemainder(std::string& decimal);

// The radix-64 text of a decimal text. Empty gives empty, "0" gives "A"; leading zeros of the
// input do not show.
std::string encode_base64(const std::string& decimal);

// Decimal text of decimal × 64 + digit.
std::string multiplyBy64AndAdd(std::string decimal, int digit);

// The decimal text of a radix-64 text; empty gives "0". Throws std::runtime_error("Invalid
// character in base64 encoded string") at the first character outside the alphabet.
std::string decode_base64(const std::string& encoded);
