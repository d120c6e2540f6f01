#pragma once
// What a command handler of a received "vos_token" or "lrp_token" message gets: the verified
// message's opened plaintext and the tunnel it came on.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "console/gateway_config.h"
#include "keys/layer.h"

struct TokenContext {
  const LayerRules& rules;
  const GatewayConfig& config;  // the task's copy: addresses, store index, link
  std::size_t index;            // position of the tunnel in the list
  GatewayConfig* live;          // the live record (flags, timers), or null
  sqlite3* db;
};

// Command handlers (the command is the first 5 plaintext bytes).
void answer_new_chain(const TokenContext& t, const uint8_t* plaintext, std::size_t n);       // nratc
void install_new_chain(const TokenContext& t, const uint8_t* plaintext, std::size_t n);      // rratc
void answer_connection_check(const TokenContext& t);                                        // ccont
void confirm_connection(const TokenContext& t);                                             // conok

// Writes a reply frame (prefix, token of `next`, sealed plaintext) on the tunnel's link with the
// reply completion, then returns whether it got as far as starting the write (false after one of
// the allocation or "TCP handle is NULL." failures, which end the handling).
class MessageKey;
struct RatchetCPP;
bool send_reply(const TokenContext& t, RatchetCPP& next, const uint8_t* plaintext, std::size_t n);
