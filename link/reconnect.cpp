/*
 * Keeps client tunnels connected to their other gateway. A lost link or a failed attempt schedules
 * the tunnel's next try after a doubling backoff, and a repeating 250 ms sweep timer starts each
 * due try through connect_client. The outcome comes back through note_connect_result, which either
 * clears the state or reschedules. The tunnel's connecting, link_lost, backoff and due-time fields
 * carry the state between these calls.
 */
#include "link/reconnect.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "console/console_state.h"
#include "console/out.h"
#include "link/connection.h"
#include "link/gateway.h"
#include "tunnel/host_config.h"

namespace {

constexpr uint64_t kSweepMs = 250;
uv_timer_t* sweep_timer = nullptr;
uv_loop_t* sweep_loop = nullptr;

// Before reconnect_start has set a loop, schedules use the default loop's clock.
uv_loop_t* loop_of_sweep() { return sweep_loop ? sweep_loop : uv_default_loop(); }

bool wants_link(const GatewayConfig& c) {
  return gateway_running && c.started && !c.IS_SERVER && c.link == nullptr && !c.connecting;
}

void schedule(GatewayConfig& c, uv_loop_t* loop) {
  c.reconnect_backoff_ms = next_backoff(c.reconnect_backoff_ms);
  c.next_connect_ms = uv_now(loop) + c.reconnect_backoff_ms;
}

void on_sweep(uv_timer_t* timer) {
  const uint64_t now = uv_now(timer->loop);
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    // A next_connect_ms of 0 means no attempt is due. Clearing it before connecting means only a
    // new schedule, after a failure, arms the tunnel again.
    if (!wants_link(c) || c.next_connect_ms == 0 || now < c.next_connect_ms) continue;
    c.next_connect_ms = 0;
    connect_client(timer->loop, c, true);
  }
}

// The timer from reconnect_start is freed only once libuv has finished closing it.
void on_sweep_closed(uv_handle_t* handle) { std::unique_ptr<uv_timer_t> owned(reinterpret_cast<uv_timer_t*>(handle)); }

}  // namespace

uint32_t next_backoff(uint32_t current) {
  // Doubling happens only below half the maximum, so the result never passes kReconnectMaxMs and
  // cannot overflow.
  if (current == 0) return kReconnectFirstMs;
  return current >= kReconnectMaxMs / 2 ? kReconnectMaxMs : current * 2;
}

void connect_client(uv_loop_t* loop, GatewayConfig& c, bool retry) {
  uv_tcp_t* handle = new_handle<uv_tcp_t>();
  auto req = std::make_unique<ConnectRequest>();
  std::snprintf(req->proxy_ip, sizeof req->proxy_ip, "%s", c.PROXY_IP);
  req->port = c.LAN1_PORT;
  req->retry = retry;
  int rc = handle ? uv_tcp_init(loop, handle) : UV_ENOMEM;
  if (rc == 0) {
    sockaddr_storage addr{};
    rc = is_ipv6(c.PROXY_IP) ? uv_ip6_addr(c.PROXY_IP, c.LAN1_PORT, reinterpret_cast<sockaddr_in6*>(&addr))
                             : uv_ip4_addr(c.PROXY_IP, c.LAN1_PORT, reinterpret_cast<sockaddr_in*>(&addr));
    if (rc == 0) rc = uv_tcp_connect(&req->req, handle, reinterpret_cast<const sockaddr*>(&addr), on_client_connected);
    if (rc == 0) {
      // On any failure path the unique_ptr frees the request when the function returns.
      req.release();  // on_client_connected releases it
      c.connecting = true;
      return;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(handle), on_close);
  } else {
    std::free(handle);
  }
  // A first attempt that cannot start takes the tunnel out of service instead of retrying.
  if (retry) {
    schedule(c, loop);  // a retry that cannot even start is tried again later
    return;
  }
  con_printf("Failed to set up client connection %d\n", c.LAN1_PORT);
  c.started = false;
}

void reconnect_start(uv_loop_t* loop) {
  if (sweep_timer) return;
  auto t = std::make_unique<uv_timer_t>();
  // If the timer cannot be initialised, no sweep runs and a later call tries again.
  if (uv_timer_init(loop, t.get()) != 0) return;
  sweep_timer = t.release();
  sweep_loop = loop;
  uv_timer_start(sweep_timer, on_sweep, kSweepMs, kSweepMs);
}

void reconnect_stop() {
  if (!sweep_timer) return;
  uv_timer_stop(sweep_timer);
  uv_close(reinterpret_cast<uv_handle_t*>(sweep_timer), on_sweep_closed);
  sweep_timer = nullptr;
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    // A later start then begins each tunnel at the first delay with no stale due time.
    c.next_connect_ms = 0;
    c.reconnect_backoff_ms = 0;
    c.link_lost = false;
  }
}

void note_link_lost(GatewayConfig& c) {
  if (!gateway_running || !c.started || c.IS_SERVER) return;
  if (!c.link_lost && allow_print)
    con_printf("Link to the other Vek Gateway %s lost. Reconnecting...\n", c.PROXY_IP);
  c.link_lost = true;
  // Each new loss restarts at the first delay. The message prints once per loss, until the link is
  // back.
  c.reconnect_backoff_ms = 0;
  schedule(c, loop_of_sweep());
}

void note_connect_result(const char* proxy, int port, int status, bool retry) {
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    // Every client tunnel with this address and port takes the result, not only the first.
    if (c.IS_SERVER || c.LAN1_PORT != port || !same_address(c.PROXY_IP, proxy)) continue;
    c.connecting = false;
    if (status < 0) {
      if (!retry) c.link_lost = true;  // the first attempt's failure was said; the return will be
      if (c.started && gateway_running) schedule(c, loop_of_sweep());
      continue;
    }
    if (c.link_lost && allow_print) con_printf("Link to the other Vek Gateway %s is back.\n", c.PROXY_IP);
    c.link_lost = false;
    c.reconnect_backoff_ms = 0;
    c.next_connect_ms = 0;
  }
}
