#pragma once
// Key-management requests started from the menu, the rekey tick and the inbound path.
#include <uv.h>

#include <cstddef>

#include "console/gateway_config.h"

// Layer-1 reset request: the first three arguments are ignored; everything comes from config.
void generate_and_send_key(uv_tcp_t* tcp, const char* source, const char* destination, GatewayConfig* config);
// Layer-2 reset request for the configuration at `index`.
void generate_and_send_key_lrp(uv_tcp_t* tcp, const char* source, const char* destination, std::size_t index);
// Connection test (ccont / conok).
void connection_check(uv_tcp_t* tcp, const char* source, const char* destination, GatewayConfig* config);
