#pragma once
// The key advance of the ratchet cipher, run on four keys after every message at both ends of a
// tunnel. Deterministic: equal inputs give equal outputs character for character.
//
// For a key K (digits only), first position p and index x:
//  1. multiplier group D: the last three digits of K, or the three before while they are "000";
//  2. product E = D × K;
//  3. divisor group F: the three digits of E at p (the first three when p + 3 >= len(E)), then
//     while F is "000" the group at p + 6, p + 9, ... (fewer digits at the end of E), or the
//     first three digits of E once the search reaches the end; p + 3 is never tried;
//  4. a group of value 0 (a short tail such as "00") becomes the first three digits of E;
//  5. L = E / F, truncated;
//  6. T = p + x + 16: below len(L) the new position is T and the index stays x, otherwise the
//     position is 0 and the index is L's first digit;
//  7. L is cut to 700 digits; a result of 79 digits or fewer is extended by its first 20 digits.
// Keys outside the domain (shorter than three digits, all zeros, non-digits, negative positions)
// give deterministic results and never read outside the text.
#include <cstdint>
#include <string>
#include <string_view>

// Writes the advanced key into outKey (with "-" in front when `negative`; the caller strips the
// sign from `digits`), after wiping outKey's previous content.
void advance_key(std::string_view digits, int p, int x, bool negative, std::string& outKey, int32_t& outIndex,
                 int32_t& outPos);
