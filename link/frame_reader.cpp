// The read callback of every link. It decides whom a read belongs to (blacklisted peer, unknown
// source, a tunnel's local target by mistake, or a tunnel's other gateway) and feeds the bytes of
// a tunnel's read to the frame parser, whose outcomes it carries out: complete bodies go to the
// inbound dispatcher, failures to the blacklist counter, and the frame timer guards a body that
// has stopped arriving.
#include "link/frame_reader.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "console/console_state.h"
#include "console/out.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "link/connection.h"
#include "link/frame_parser.h"
#include "link/peer_address.h"
#include "tunnel/inbound.h"
#include "tunnel/tun_io.h"

namespace {

// Data from an address that belongs to no tunnel is counted this many times at once, which lists
// the address immediately.
constexpr int kUnknownSourceCounts = 10;

class LinkSink final : public FrameSink {
 public:
  LinkSink(ClientData& client, const char* peer, const GatewayConfig& config, std::size_t index)
      : client_(client), peer_(peer), config_(config), index_(index) {}

  void body_complete(ClientData& client) override { handle_on_read(&client, config_, index_); }
  void block() override { handle_block(peer_); }
  void start_timer() override { uv_timer_start(&client_.frame_timer, on_timeout, kFrameTimeoutMs, 0); }
  void stop_timer() override { uv_timer_stop(&client_.frame_timer); }
  void print_err(const char* text) override { err_write(text, std::strlen(text)); }
  void print_out(const char* text) override { con_write(text, std::strlen(text)); }

 private:
  ClientData& client_;
  const char* peer_;
  const GatewayConfig& config_;
  std::size_t index_;
};

// The first tunnel in list order whose link this is and whose other gateway is the peer, or whose
// local target is the peer; -1 when there is none. Addresses are compared by value: the socket
// reports IPv6 in compressed form, tunnels are configured in the full form.
long find_tunnel(const uv_tcp_t* link, const char* peer) {
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    const GatewayConfig& c = gatewayConfigs[i];
    if ((c.link == link && same_address(c.PROXY_IP, peer)) || same_address(c.LOCAL_IP, peer))
      return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* link = reinterpret_cast<uv_tcp_t*>(stream);
  if (nread == UV_EOF) {
    err_printf("EOF detected, closing connection\n");
    close_connection(link);
    return;
  }
  if (nread < 0) {
    // libuv has stopped reading this stream; left open, the link would never be read again.
    err_puts("Read error UV");
    close_connection(link);
    return;
  }
  if (nread == 0) return;

  static_assert(sizeof(ClientData::peer_ip) == kAddressTextSize);
  // A connection's other end never changes: the text taken when it was adopted serves every read
  // (no system call per read). Without a record the socket is asked.
  auto* client = static_cast<ClientData*>(stream->data);
  char peer[kAddressTextSize] = {};
  if (client != nullptr && client->peer_ip[0] != '\0') {
    std::memcpy(peer, client->peer_ip, sizeof peer);
  } else if (!peer_address(link, peer, nullptr)) {
    err_printf("Failed to get peer name\n");
    return;
  }
  if (is_blacklisted_peer(peer)) {
    if (allow_print) con_printf("Ignoring data packet from blacklisted IP: %s\n", peer);
    close_connection(link);
    return;
  }
  const long index = find_tunnel(link, peer);
  if (index < 0) {
    if (allow_print) con_printf("Received a data packet from an unknown source: %s\n", peer);
    // The connection stays open; its next data is refused as coming from a listed peer.
    for (int i = 0; i < kUnknownSourceCounts; ++i) handle_block(peer);
    return;
  }
  GatewayConfig& live = gatewayConfigs[static_cast<std::size_t>(index)];
  if (!same_address(live.PROXY_IP, peer)) {
    // The peer is a local target of this tunnel: traffic that should have reached the TUN
    // device arrived over TCP.
    con_printf("Configuration Error! Check configuration list and IP routing.\n");
    return;
  }
  if (!live.healthy) {
    std::lock_guard<std::mutex> lock(health_mutex);
    live.healthy = true;
  }
  // One copy for the whole read: the handlers get the tunnel as it was when the read began, even
  // if a body of this read changes the live record.
  const GatewayConfig config = live;

  if (client == nullptr) {
    err_printf("client_data is NULL.\n");
    return;
  }
  LinkSink sink(*client, peer, config, static_cast<std::size_t>(index));
  // The audit records of all messages in this read go to each file in one write when the read
  // has been consumed; the packets it delivers go to the TUN device 16 at a time and, for the
  // rest, just before those records.
  AuditBatch audit;
  tun_io::WriteBatch packets;
  consume_read(*client, reinterpret_cast<const uint8_t*>(buf->base), static_cast<std::size_t>(nread), sink);
}

void on_timeout(uv_timer_t* timer) {
  auto* client = static_cast<ClientData*>(timer->data);
  if (client == nullptr) {
    err_printf("Timer fired, but timer data is missing.\n");
    return;
  }
  handle_block(client->peer_ip);
  uv_timer_stop(timer);
  // The stalled body's remainder may still come (a network outage of more than 5 s in the middle
  // of a frame): the byte stream can no longer be cut into frames, and every later read would be
  // refused and counted until the other gateway is blacklisted. The connection is closed for good
  // instead; a client tunnel connects again, and a key reset brings the ratchets back in step.
  if (client->connection && !uv_is_closing(reinterpret_cast<uv_handle_t*>(client->connection)))
    close_connection(client->connection);
}
