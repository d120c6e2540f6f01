#pragma once
// One paired tunnel in process-wide state, for the targets that feed frame bodies to the inbound
// dispatch and the key-management handlers.
//
// Tunnel 0: local target 10.10.1.2, destination 10.10.2.2, other gateway 127.0.0.2, store 0 on a
// temporary SQLCipher file, no link and no timers (the handlers' writes find no link and stop
// there). For the receiving direction of each layer the other gateway's sending chain is kept
// here, so that a target can send a message that verifies; the gateway holds the accepting end of
// each of them (layer 0 in the receive cache, layers 1 and 2 in the store).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/gateway_config.h"

constexpr const char* kFuzzLocal = "10.10.1.2";
constexpr const char* kFuzzDest = "10.10.2.2";
constexpr const char* kFuzzProxy = "127.0.0.2";

// Sets the tunnel up on the first call, and on every call puts back what a handled message may
// have changed: the tunnel's record and flags, the failure counts and blacklist, the layer-0
// caches, and with `stores` the ratchet rows of layers 1 and 2 and the stored reset key pair.
void reset_fuzz_tunnel(bool stores);

// A message body as the other gateway sends it on `layer` (0 to 2): prefix ("vos_token" at layer 1,
// "lrp_token" at layer 2, none at 0), a token that verifies against the gateway's receiving chain,
// a nonce, and `plaintext` sealed under the per-message key. Empty when it cannot be built.
std::vector<uint8_t> sealed_body(int layer, const uint8_t* plaintext, std::size_t n);

// "rratc" followed by `code` sealed to the public key of the stored reset key pair, as the other
// gateway answers a reset request.
std::vector<uint8_t> sealed_reply(const uint8_t* code, std::size_t n);

// Hands a body to the inbound dispatch as the frame reader does, through a receive record.
void dispatch_body(const uint8_t* body, std::size_t n);
