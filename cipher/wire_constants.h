#pragma once
// Fixed constants of the ratchet cipher, shared by every gateway.
//
// WARNING: changing any value in this file breaks every existing pairing. Two gateways
// interoperate only when they were built with exactly the same multipliers and the same base
// alphabet: the keys of a chain are the chain number times these multipliers, and the token and
// per-message key are read through permutations of this alphabet. Chains made by a build with
// other values can never be verified again.
#include <string_view>

namespace kestrune_wire {

// Handshake multiplier: 178 digits, positive, no leading zero.
inline constexpr std::string_view kHandshakeMultiplier =
    "567912623125692984578094710802849979033620048679309996661068957669082655901976637736614638"
    "9790396160666598966359555257449488406292362327045406108437385662432245423791087073180282";

// Shuffle multiplier: 171 digits, positive, no leading zero.
inline constexpr std::string_view kShuffleMultiplier =
    "591179133429800573718858270379103637082768148776125455404398920809113083014569095290920060"
    "270698463235375973367606005943131753926711139800288602936644687050544322925083901";

// OTP multiplier: 172 digits, positive, no leading zero.
inline constexpr std::string_view kOtpMultiplier =
    "865639023515856656842069697343408497754779523992109180449601787880777553463174004985574487"
    "0059561393360274270632119325873444781187636994880421195057824379125492908675950518";

// Message multiplier: 555 digits, positive, no leading zero.
inline constexpr std::string_view kMessageMultiplier =
    "155692953270750522300205956153555105250772484169625231562317986642528911322705202462690968"
    "683070808187951478126823472821439038683679921478504790966056417768726977611158729282776462"
    "756715676243950802753828655985893792059226883532545484044896672575584380598904247196109656"
    "027202225582258119447487375432344581526512278122741910079340803243505368127027531185811330"
    "702008165328882799570045163659682279031214455946106894855541543909807827911083199220421685"
    "032877171783158741390140529124697667694747553607091273004294627625982391497777810817087729"
    "237457740536249";

// Base alphabet: one fixed ordering of the 62 characters A-Z, a-z, 0-9. Position v holds the
// character of value v before any permutation.
inline constexpr std::string_view kBaseAlphabet =
    "1gzxUYAGjTfmCl2Qy3L0tbMW5ser8NwXcakZnOudSoKVhFEpv4967iRIqJHPBD";

}  // namespace kestrune_wire

static_assert(kestrune_wire::kHandshakeMultiplier.size() == 178);
static_assert(kestrune_wire::kShuffleMultiplier.size() == 171);
static_assert(kestrune_wire::kOtpMultiplier.size() == 172);
static_assert(kestrune_wire::kMessageMultiplier.size() == 555);
static_assert(kestrune_wire::kBaseAlphabet.size() == 62);
