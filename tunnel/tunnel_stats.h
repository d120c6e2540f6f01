#pragma once
// Per-tunnel traffic counters kept in memory for the status file. They are plain fields bumped on
// the packet paths with no system call and no allocation; the status timer reads them once a
// second. A record's constructor zeroes them with the rest of the record.
//
// Times are milliseconds of the event loop's monotonic clock (uv_now); 0 means "never".
#include <cstdint>

struct TunnelStats {
  uint64_t messages_sent;      // data messages handed to the link
  uint64_t bytes_sent;         // IP packet bytes those messages carried
  uint64_t messages_received;  // data messages verified, opened and written to the TUN device
  uint64_t bytes_received;     // IP packet bytes those messages carried
  uint64_t messages_refused;   // messages refused: too short, no token, no chain, wrong token, bad seal
  uint64_t last_sent_ms;
  uint64_t last_verified_ms;   // any layer-0 message (data or turn) whose token verified
  uint64_t last_layer1_reset_ms;
  uint64_t last_layer2_reset_ms;
};
