#pragma once
// The layer-1 and layer-2 resets follow one protocol; this table holds everything in which the
// two layers differ, so that the request, the handling and the timeouts are written once.
#include <sqlite3.h>
#include <uv.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "console/gateway_config.h"
#include "store/ratchet.h"
#include "tunnel/queues.h"

struct LayerRules {
  int layer;           // 1 or 2
  const char* prefix;  // "vos_token" / "lrp_token"
  TaskTable* sending;
  TaskTable* receiving;
  void (*send_complete)(std::string_view local, std::string_view destination);
  void (*receive_complete)(std::string_view destination, std::string_view local);
  RatchetCPP (*get)(sqlite3*, const std::string&, const std::string&);
  void (*save)(sqlite3*, const RatchetCPP&, const std::string&, const std::string&);
  bool GatewayConfig::*request_pending;
  bool GatewayConfig::*reply_busy;
  uv_timer_t GatewayConfig::*reset_timer;
  uv_timer_cb reply_timeout;
  // The shortest plaintext accepted by the handler.
  std::size_t min_plaintext;
  // Layer 1 carries the connection test and the two notices as well as nratc and rratc.
  bool all_commands;
  // Layer 1 escalates a broken layer-1 chain to a layer-2 request; layer 2 has nothing above it.
  bool escalates;
  // Layer 2 clears `healthy` when its request cannot be written.
  bool request_write_failure_unhealthy;
  // Layer 2 starts its reply timer before it writes the advanced chain back.
  bool timer_before_save;
  // The pending flag is set inside the request task on the first record of the pair (layer 1),
  // or at once on the record of the given index (layer 2).
  bool pending_set_in_task;
  const char* request_chain_missing;  // the request finds no sending chain of its layer
  const char* receive_chain_missing;  // a message finds no receiving chain of its layer
  const char* bad_token_kind;         // "configuration" / "reset" in "Error: Incorrect %s token from: %s."
};

extern const LayerRules kLayer1;
extern const LayerRules kLayer2;

// The layer-1 and layer-2 reply timeouts (5000 ms, one shot): clear the request's pending flag.
void vos_time_out(uv_timer_t* timer);
void lrp_time_out(uv_timer_t* timer);
constexpr uint64_t kReplyTimeoutMs = 5000;
