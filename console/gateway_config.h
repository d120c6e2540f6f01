#pragma once
// GatewayConfig: one configured tunnel, its persistent settings and its run-time state, and the
// process-wide list of them.
//
// Records hold live libuv handles (three embedded timers whose data points back at the record),
// so a record never moves while the program runs: the list owns each record through its own heap
// allocation and only the pointers move when the list grows or a record is removed. Code that
// holds a copy of a record (a task) must find the live record again (by index or by the address
// triple) before touching any handle; never call libuv on a copy.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/tunnel_stats.h"

struct GatewayConfig {
  char PROXY_IP[46];  // other gateway: connected to (client) or accepted from (server)
  char LOCAL_IP[46];  // local target host on this side
  char DEST_IP[46];   // destination host behind the other gateway
  int32_t LAN1_PORT;
  uv_tcp_t* link;      // current connection to the other gateway, or null
  uv_tcp_t* listener;  // server role: the listening handle this record created, or null
  uv_timer_t rekey_timer;
  uv_timer_t layer1_reset_timer;
  uv_timer_t layer2_reset_timer;
  uint64_t last_layer1_reset_ms;
  bool layer1_reply_busy;
  bool layer2_reply_busy;
  bool IS_SERVER;
  bool layer1_request_pending;
  bool layer2_request_pending;
  int32_t DB;
  bool started;
  bool healthy;   // changed under health_mutex
  bool waiting;   // changed under wait_mutex
  // Run-time only: traffic counters for status.json (tunnel/status).
  TunnelStats stats;
  // Run-time only: the three timers have been initialised on the loop. They are initialised at
  // the first adoption of a link and closed only when the record itself is released.
  bool timers_ready;
  // Run-time only, client role: reconnection after a lost or failed connection (link/reconnect).
  bool connecting;             // a connect request is in flight
  bool link_lost;              // the loss was reported; the return will be
  uint32_t reconnect_backoff_ms;
  uint64_t next_connect_ms;    // loop time of the next attempt; 0: none scheduled
  // Run-time only: outbound packets are being dropped because the link has a backlog of unsent
  // frames (reported once per episode; see link_backlogged).
  bool backlog_dropping;

  // The dialog's constructor: null handles, every flag false except `healthy`, the rest zero.
  GatewayConfig();
  // A record as read from config.txt starts all-zero (so `healthy` is false until its first link).
  static GatewayConfig zeroed();
};

extern std::mutex health_mutex;
extern std::mutex wait_mutex;

// The list of records. Indexes are positions; `gatewayCount` records are in use. Removal moves
// later records' pointers down by one and does not shrink the allocation.
class ConfigList {
 public:
  GatewayConfig& operator[](std::size_t i) { return *records_[i]; }
  const GatewayConfig& operator[](std::size_t i) const { return *records_[i]; }
  // Grows the list to n zeroed records; false when that many records cannot be had.
  bool grow_to(std::size_t n);
  bool push_back(const GatewayConfig& rec);
  // Takes record i out of the list (later records move down) and hands it to the caller.
  std::unique_ptr<GatewayConfig> take(std::size_t i);
  void clear();

 private:
  std::vector<std::unique_ptr<GatewayConfig>> records_;
};

// More records than this cannot be allocated: a key index beyond it in config.txt ends start-up
// with "Failed to reallocate memory" instead of exhausting the machine's memory.
constexpr std::size_t kMaxGatewayConfigs = 65536;

extern ConfigList gatewayConfigs;
extern std::size_t gatewayCount;

void read_configuration(const char* path);
void write_configuration(const char* path, ConfigList& configs, std::size_t count);
bool display_gateway_configs(ConfigList& configs, std::size_t count);
void add_gateway_config(const GatewayConfig& config);
void remove_gateway_config(ConfigList& configs, std::size_t* count, std::size_t index);
bool isValidIP(const std::string& text);
void configure_gateway();

// Index of the first record whose PROXY_IP, LOCAL_IP and DEST_IP equal the given copy's, or -1.
long find_live_config(const GatewayConfig& copy);
