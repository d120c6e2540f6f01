#pragma once
// Reconnection of client tunnels. A client tunnel that is started and has no link tries to connect
// again while the gateway runs: first 1 s after the loss (or the failed attempt), then with the
// delay doubling up to 30 s. One console line says when a link is lost and one when it is back
// (only while allow_print is set). Stopping the gateway ends the attempts.
#include <uv.h>

#include "console/gateway_config.h"

constexpr uint32_t kReconnectFirstMs = 1000;
constexpr uint32_t kReconnectMaxMs = 30000;

// Starts a connection attempt for a client tunnel (also the first one, from gateway start).
// `retry` marks attempts made by the reconnection, whose failures are not reported each time.
void connect_client(uv_loop_t* loop, GatewayConfig& c, bool retry);
// Starts and stops the sweep that makes the due attempts (gateway start and stop).
void reconnect_start(uv_loop_t* loop);
void reconnect_stop();
// The link of a started client tunnel closed for good.
void note_link_lost(GatewayConfig& c);
// A connect request for (proxy, port) finished with `status`; `adopted` when a tunnel took it.
void note_connect_result(const char* proxy, int port, int status, bool retry);
// The next delay after `current` (0 = none yet): 1 s, 2 s, 4 s, ... 30 s.
uint32_t next_backoff(uint32_t current);
