#pragma once
// status.json: what an operator sees at a glance. The program keeps the file in its working
// directory up to date from a one-second timer on the event loop: each tick renders the gateway's
// state and rewrites the file (a temporary file, then a rename, so a reader never sees half a
// file) when the text differs from what was last written or a state change was signalled. So the
// file is written at most once a second, and within a second of any change.
//
// The packet paths only bump in-memory counters (GatewayConfig::stats) through the inline notes
// below: no system call and no allocation per packet. The file never holds key material: only
// addresses, roles, flags, counters and times.
//
// Layout (times are milliseconds since the Unix epoch, or null when never):
//   {"edition": "Receptor"|"Minter", "pid": N, "running": bool, "mode": "Lockdown"|"Lax",
//    "tunnels": [{"index", "local_ip", "dest_ip", "proxy_ip", "port", "role": "server"|"client",
//                 "started", "link", "healthy", "waiting", "layer1_request_pending",
//                 "layer2_request_pending", "layer1_reply_busy", "layer2_reply_busy",
//                 "last_sent_ms", "last_verified_ms", "messages_sent", "bytes_sent",
//                 "messages_received", "bytes_received", "messages_refused",
//                 "last_layer1_reset_ms", "last_layer2_reset_ms"}, ...],
//    "blacklisted": ["address", ...]}
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/edition.h"
#include "console/gateway_config.h"

inline constexpr const char* kStatusFile = "status.json";
inline constexpr const char* kStatusTempFile = "status.json.tmp";
inline constexpr uint64_t kStatusPeriodMs = 1000;

// Loop time (milliseconds of the monotonic clock) for the counters' time stamps. uv_now reads the
// loop's cached time: no system call.
inline uint64_t status_clock_ms() { return uv_now(uv_default_loop()); }

// A data message was handed to the link; `bytes` is the IP packet it carries.
inline void status_note_sent(GatewayConfig& c, std::size_t bytes) {
  ++c.stats.messages_sent;
  c.stats.bytes_sent += bytes;
  c.stats.last_sent_ms = status_clock_ms();
}
// A layer-0 message (data or turn) passed token verification.
inline void status_note_verified(GatewayConfig& c) { c.stats.last_verified_ms = status_clock_ms(); }
// A data message was opened and its packet (of `bytes`) written to the TUN device.
inline void status_note_received(GatewayConfig& c, std::size_t bytes) {
  ++c.stats.messages_received;
  c.stats.bytes_received += bytes;
}
// A message from the other gateway was refused as not authentic or not in step.
inline void status_note_refused(GatewayConfig& c) { ++c.stats.messages_refused; }

// A reset of that layer completed for the tunnel (its new chain is installed); also a state change.
void status_note_layer1_reset(GatewayConfig& c);
void status_note_layer2_reset(GatewayConfig& c);
// Something an operator would want to see changed (link, flags, start/stop): the next tick writes
// the file even if its text looks the same.
void status_changed();

// Starts the timer on the loop and writes the file once at once; registers a last write at
// process exit so that the file does not claim a running gateway after the program ended.
void status_start(uv_loop_t* loop);

// The parts of the state that do not live in the configuration list.
struct StatusView {
  Edition edition;
  bool running;
  int mode;                    // 2 = Lockdown, 0 = Lax
  long pid;
  int64_t clock_to_epoch_ms;   // added to a loop time to make it epoch time
};

// Renders the JSON text (ends with a line feed).
std::string render_status(const StatusView& view, const ConfigList& configs, std::size_t count,
                          const std::vector<std::string>& blacklisted);
// JSON string literal of a text, quotes included. Control characters and bytes outside ASCII are
// written as \u00XX so that the file is always valid ASCII JSON.
std::string json_string(const std::string& text);
// Writes the text to `temp` and renames it over `path` (mode 0644). False, with errno kept, on
// failure; the old file then stays as it was.
bool write_status_file(const std::string& text, const char* path, const char* temp);
// Renders the current state and writes it now (the timer's work; also usable at exit).
void status_write_now();
