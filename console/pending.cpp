// Menu actions whose subsystems are not part of this build yet. They say so and change nothing.
#include "cipher/pairing.h"
#include "console/out.h"
#include "keys/requests.h"
#include "link/gateway.h"


namespace {
void unavailable() { con_puts("This option is not available in this build yet."); }
}  // namespace

void generate_and_send_key(uv_tcp_t*, const char*, const char*, GatewayConfig*) { unavailable(); }
void connection_check(uv_tcp_t*, const char*, const char*, GatewayConfig*) { unavailable(); }
#include "keys/handlers.h"
#include "keys/turn.h"
// Key-management messages are not handled in this build: they are dropped.
void operate_on_vos_token(const uint8_t*, std::size_t, std::size_t) {}
void operate_on_lrp_token(const uint8_t*, std::size_t, std::size_t) {}
void check_traffic_and_send_key_callback(uv_timer_t*) {}
void generate_and_send_key_lrp(uv_tcp_t*, const char*, const char*, std::size_t) {}
