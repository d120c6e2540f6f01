// Gateway start and stop: loading the tunnels' layer-0 states into the caches, opening their TCP
// sides, the TUN device on the first start; saving the states back and closing everything at stop.
#include "link/gateway.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console/out.h"
#include "link/connection.h"
#include "link/reconnect.h"
#include "store/db.h"
#include "store/ratchet.h"
#include "tunnel/host_config.h"
#include "tunnel/queues.h"

bool gateway_running = false;
std::string layer1Key;
std::vector<int> portsArray;

void addPort(int port) { portsArray.push_back(port); }

void removePort(int port) {
  auto it = std::find(portsArray.begin(), portsArray.end(), port);
  if (it != portsArray.end()) portsArray.erase(it);
}

void release_ports() { std::vector<int>().swap(portsArray); }

namespace {

bool port_listed(int port) { return std::find(portsArray.begin(), portsArray.end(), port) != portsArray.end(); }

void fresh_layer1_key() {
  wipe_string(layer1Key);
  layer1Key.assign(32, '\0');
  randombytes_buf(layer1Key.data(), layer1Key.size());
}

// Loads the tunnel's two layer-0 states from its store into the caches, wrapped under layer1Key.
void load_states(GatewayConfig& c, sqlite3* db) {
  begin_transaction(db);
  RatchetCPP send = get_ratc_from_db(db, c.LOCAL_IP, c.DEST_IP);
  RatchetCPP recv = get_ratc_from_db(db, c.DEST_IP, c.LOCAL_IP);
  commit_transaction(db);
  cache_write(mbs[c.DB], std::string(c.LOCAL_IP) + c.DEST_IP, wrap_state(send));
  cache_write(mbr[c.DB], std::string(c.DEST_IP) + c.LOCAL_IP, wrap_state(recv));
}

void listen_server(uv_loop_t* loop, GatewayConfig& c) {
  if (port_listed(c.LAN1_PORT)) return;  // the listener made for this port serves this tunnel too
  addPort(c.LAN1_PORT);
  const bool v6 = is_ipv6(c.PROXY_IP);
  uv_tcp_t* handle = new_handle<uv_tcp_t>();
  if (!handle || uv_tcp_init(loop, handle) != 0) {
    std::free(handle);
    con_printf(v6 ? "Failed to set up IPv6 listener on port %d\n" : "Failed to set up IPv4 listener on port %d\n",
               c.LAN1_PORT);
    c.started = false;
    return;
  }
  c.listener = handle;
  sockaddr_storage addr{};
  if (v6) {
    uv_ip6_addr("::", c.LAN1_PORT, reinterpret_cast<sockaddr_in6*>(&addr));
  } else {
    uv_ip4_addr("0.0.0.0", c.LAN1_PORT, reinterpret_cast<sockaddr_in*>(&addr));
  }
  int rc = uv_tcp_bind(handle, reinterpret_cast<const sockaddr*>(&addr), 0);
  if (rc != 0) {
    con_printf(v6 ? "Failed to bind IPv6 socket for port %d. Error: %s\n" : "Failed to bind IPv4 socket for port %d. Error: %s\n",
               c.LAN1_PORT, uv_strerror(rc));
  } else {
    rc = uv_listen(reinterpret_cast<uv_stream_t*>(handle), 128, on_new_connection);
    if (rc == 0) {
      con_puts("Ready for connections.");
      return;
    }
    con_printf(v6 ? "Failed to set up IPv6 listener on port %d\n" : "Failed to set up IPv4 listener on port %d\n",
               c.LAN1_PORT);
  }
  c.started = false;
  c.listener = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(handle), on_close);
}

bool is_closing(void* handle) { return uv_is_closing(static_cast<uv_handle_t*>(handle)) != 0; }

}  // namespace

void start_gateway(ConfigList& configs, std::size_t count) {
  uv_loop_t* loop = uv_default_loop();
  const bool update = gateway_running;
  if (!update) {
    con_puts("Starting Vek Gateway...");
    // A start that stopped at an invalid store index left its earlier tunnels started, their
    // cache entries wrapped under the key of that start: keep it, or they become unreadable.
    bool any_started = false;
    for (std::size_t i = 0; i < count; ++i) any_started = any_started || configs[i].started;
    if (!any_started || layer1Key.size() != 32) fresh_layer1_key();
  } else {
    con_puts("Updating Vek Gateway...");
  }
  for (std::size_t i = 0; i < count; ++i) {
    GatewayConfig& c = configs[i];
    if (c.started) continue;
    sqlite3* db = store_handle(c.DB);
    if (c.DB < 0 || c.DB > 9) {
      err_printf("Invalid database index: %d\n", c.DB);
      return;
    }
    load_states(c, db);
    c.started = true;
    if (c.IS_SERVER) {
      listen_server(loop, c);
    } else {
      connect_client(loop, c, false);
    }
  }
  reconnect_start(loop);
  if (update) {
    con_puts("Vek Gateway updated and listening as per the provided configurations");
    set_routes_for_tun(ifname.c_str());
  } else {
    resume_tun_device(loop);
    gateway_running = true;
    con_puts("Vek Gateway listening as per the provided configurations");
  }
}

void shutdown_gateway() {
  if (!gateway_running) return;
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    // A tunnel that was never brought up has nothing cached and nothing open: there is nothing
    // to save, and stopping on it would leave a gateway that can never be stopped.
    if (!c.started) continue;
    if (c.DB < 0 || c.DB > 9) {
      err_printf("Invalid database index: %d\n", c.DB);
      return;
    }
    std::string send_sealed, recv_sealed;
    if (!cache_read(mbs[c.DB], std::string(c.LOCAL_IP) + c.DEST_IP, send_sealed) ||
        !cache_read(mbr[c.DB], std::string(c.DEST_IP) + c.LOCAL_IP, recv_sealed))
      return;
    RatchetCPP send, recv;
    sqlite3* db = store_handle(c.DB);
    if (unwrap_state(send_sealed, send)) save_ratc_to_db(db, send, c.LOCAL_IP, c.DEST_IP);
    if (unwrap_state(recv_sealed, recv)) save_ratc_to_db(db, recv, c.DEST_IP, c.LOCAL_IP);
    c.started = false;
    if (c.link && !is_closing(c.link)) close_connection(c.link);
    if (c.IS_SERVER) {
      if (port_listed(c.LAN1_PORT) && c.listener) {
        removePort(c.LAN1_PORT);
        if (!is_closing(c.listener)) uv_close(reinterpret_cast<uv_handle_t*>(c.listener), on_close);
      }
      c.listener = nullptr;
    }
  }
  reconnect_stop();
  wipe_string(layer1Key);
  if (tun_poll_handle && !is_closing(tun_poll_handle)) uv_close(reinterpret_cast<uv_handle_t*>(tun_poll_handle), on_close);
  tun_poll_handle = nullptr;
  gateway_running = false;
}
