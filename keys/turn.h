#pragma once
// Ratchet turns: the per-tunnel rekey tick.
#include <uv.h>

#include "console/gateway_config.h"

void check_traffic_and_send_key_callback(uv_timer_t* timer);
void turn_ratchet(const char* source, const char* destination, GatewayConfig* config);
// The monotonic clock behind the tick, in milliseconds. Tests may replace the source.
uint64_t rekey_now_ms();
