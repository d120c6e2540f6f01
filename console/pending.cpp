// Menu actions whose subsystems are not part of this build yet. They say so and change nothing.
#include "cipher/pairing.h"
#include "console/out.h"
#include "keys/requests.h"
#include "link/gateway.h"

bool gateway_running = false;
std::string layer1Key;
std::vector<int> portsArray;

namespace {
void unavailable() { con_puts("This option is not available in this build yet."); }
}  // namespace

void start_gateway(ConfigList&, std::size_t) { unavailable(); }
void shutdown_gateway() { unavailable(); }
void release_ports() { portsArray.clear(); }
void generate_code(std::size_t) { unavailable(); }
void enter_code(std::string, std::size_t) { unavailable(); }
void generate_and_send_key(uv_tcp_t*, const char*, const char*, GatewayConfig*) { unavailable(); }
void connection_check(uv_tcp_t*, const char*, const char*, GatewayConfig*) { unavailable(); }
