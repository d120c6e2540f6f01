// Connections to the other gateway: a new TCP connection (made by a client tunnel or accepted by
// a listener) is attached as the link of every tunnel it belongs to, gets its receive record and
// is read by the frame reader. Also the close operations and the write and close completions.
//
// Ownership: every handle and request is held by a std::unique_ptr (or HandleOwner) until libuv
// takes it, and released in its close or completion callback. A connection with a record counts
// two open handles (itself and the record's frame timer); the record goes when both have closed.
#include "link/connection.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>
#include <mutex>

#include "console/out.h"
#include "guard/blacklist.h"
#include "keys/turn.h"
#include "link/frame_parser.h"
#include "link/frame_reader.h"
#include "link/reconnect.h"
#include "link/peer_address.h"

namespace {

// Rekey schedule: a connecting side turns first, half-way through the accepting side's period, so
// that the two sides do not start turns at the same moment.
constexpr uint64_t kClientFirstRekeyMs = 120000;
constexpr uint64_t kServerFirstRekeyMs = 240000;
constexpr uint64_t kRekeyPeriodMs = 240000;

enum class Side { Client, Server };

uv_handle_t* as_handle(void* h) { return static_cast<uv_handle_t*>(h); }

uint64_t monotonic_ms() { return uv_hrtime() / 1000000; }

// One of the record's two handles has closed; the record goes with the second.
void release_record_handle(ClientData* client) {
  if (--client->open_handles > 0) return;
  std::unique_ptr<ClientData> owned(client);
  // Frame bodies are ciphertext, but they are protocol bytes of the tunnel all the same: the
  // record is cleared once, when it goes, rather than per frame.
  sodium_memzero(owned->storage, sizeof owned->storage);
}

void on_frame_timer_closed(uv_handle_t* handle) {
  release_record_handle(static_cast<ClientData*>(handle->data));
}

void stop_tunnel_timers(GatewayConfig& c) {
  if (!c.timers_ready) return;
  uv_timer_stop(&c.rekey_timer);
  uv_timer_stop(&c.layer1_reset_timer);
  uv_timer_stop(&c.layer2_reset_timer);
}

// Both close operations: the tunnel timers live in the tunnel's record and are only stopped here
// (a timer closed here would have to be re-initialised by the next adoption while its close may
// still be pending). The record's owner closes them when the record goes.
void close_link(uv_tcp_t* link, bool for_good) {
  auto* client = static_cast<ClientData*>(link->data);
  if (client == nullptr) {
    err_printf("client_data is NULL.\n");
    return;
  }
  // A second close of the same handle would abort libuv; the first one already did the work.
  if (uv_is_closing(as_handle(link))) return;
  uv_timer_stop(&client->frame_timer);
  reset_record(*client);  // any partly received frame is dropped
  uv_close(as_handle(&client->frame_timer), on_frame_timer_closed);
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    if (c.link != link) continue;
    c.link = nullptr;
    stop_tunnel_timers(c);
    if (for_good) note_link_lost(c);
  }
  uv_close(as_handle(link), on_close);
}

void init_tunnel_timers(GatewayConfig& c, uv_loop_t* loop) {
  if (c.timers_ready) return;
  for (uv_timer_t* t : {&c.rekey_timer, &c.layer1_reset_timer, &c.layer2_reset_timer}) {
    uv_timer_init(loop, t);
    t->data = &c;
  }
  c.timers_ready = true;
}

// Attaches connection n as tunnel c's link.
void adopt(GatewayConfig& c, uv_tcp_t* n, Side side) {
  if (!c.healthy) {
    std::lock_guard<std::mutex> lock(health_mutex);
    c.healthy = true;
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    c.waiting = false;
  }
  if (c.link == nullptr) {
    c.link = n;
  } else {
    con_puts("Attempting to close and re-open connection");
    // A link already on its way out is not replaced here; the tunnel keeps waiting for it.
    if (uv_is_closing(as_handle(c.link))) return;
    close_connection_non_new(c.link);
    c.link = n;
  }
  init_tunnel_timers(c, n->loop);
  uv_timer_start(&c.rekey_timer, check_traffic_and_send_key_callback,
                 side == Side::Client ? kClientFirstRekeyMs : kServerFirstRekeyMs, kRekeyPeriodMs);
  c.last_layer1_reset_ms = monotonic_ms();
  c.layer1_reply_busy = false;
}

// Gives connection n its receive record and starts reading. From here on the connection is closed
// through close_connection.
void give_record(uv_tcp_t* n, const char* peer) {
  auto client = std::make_unique<ClientData>();
  uv_timer_init(n->loop, &client->frame_timer);
  client->frame_timer.data = client.get();
  client->connection = n;
  client->open_handles = 2;
  std::strncpy(client->peer_ip, peer, sizeof client->peer_ip - 1);
  client->peer_ip[sizeof client->peer_ip - 1] = '\0';
  n->data = client.release();
}

void start_reading(uv_tcp_t* n) {
  // Cannot fail on a connection that has just been connected or accepted and is not closing.
  (void)uv_read_start(reinterpret_cast<uv_stream_t*>(n), alloc_buffer, on_read);
}

}  // namespace

bool same_address(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Address value: 4 bytes for IPv4 (an IPv4-mapped IPv6 address is the IPv4 address it carries),
  // 16 for IPv6.
  auto parse = [](const char* text, unsigned char (&raw)[16]) -> int {
    if (inet_pton(AF_INET, text, raw) == 1) return 4;
    if (inet_pton(AF_INET6, text, raw) != 1) return 0;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw, kMapped, sizeof kMapped) == 0) {
      std::memmove(raw, raw + 12, 4);
      return 4;
    }
    return 16;
  };
  unsigned char ra[16] = {};
  unsigned char rb[16] = {};
  const int la = parse(a, ra);
  const int lb = parse(b, rb);
  if (la == 0 || lb == 0) return la == lb && std::strcmp(a, b) == 0;
  return la == lb && std::memcmp(ra, rb, static_cast<std::size_t>(la)) == 0;
}

void on_client_connected(uv_connect_t* req, int status) {
  static_assert(std::is_standard_layout_v<ConnectRequest>);
  std::unique_ptr<ConnectRequest> owned(reinterpret_cast<ConnectRequest*>(req));
  uv_tcp_t* n = reinterpret_cast<uv_tcp_t*>(req->handle);
  if (status < 0) {
    // The tunnel stays started without a link; the reconnection tries again later.
    if (!owned->retry) {
      err_printf("%s\n", uv_strerror(status));
      con_printf("Cannot connect to the other Vek Gateway %s on port %d: %s. Retrying in the background.\n",
                 owned->proxy_ip, owned->port, uv_strerror(status));
    }
    note_connect_result(owned->proxy_ip, owned->port, status, owned->retry);
    uv_close(as_handle(n), on_close);
    return;
  }
  uv_tcp_nodelay(n, 1);
  char peer[kAddressTextSize] = {};
  int peer_port = 0;
  if (!peer_address(n, peer, &peer_port)) {
    err_printf("Could not get peer name.\n");
    note_connect_result(owned->proxy_ip, owned->port, UV_ENOTCONN, true);
    uv_close(as_handle(n), on_close);
    return;
  }
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    if (c.LAN1_PORT == peer_port && same_address(c.PROXY_IP, peer)) adopt(c, n, Side::Client);
  }
  note_connect_result(owned->proxy_ip, owned->port, 0, owned->retry);
  give_record(n, peer);
  con_printf("Connected to %s\n", peer);
  start_reading(n);
}

void on_new_connection(uv_stream_t* server, int status) {
  if (status < 0) {
    err_printf("New connection error %s\n", uv_strerror(status));
    return;
  }
  HandleOwner<uv_tcp_t> owner(new_handle<uv_tcp_t>());
  if (!owner || uv_tcp_init(server->loop, owner.get()) != 0) {
    err_puts("Connection failed to accept.");
    return;  // not known to the loop: the owner frees it
  }
  uv_tcp_t* n = owner.release();  // known to the loop now: freed by on_close
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(n)) != 0) {
    err_puts("Connection failed to accept.");
    uv_close(as_handle(n), on_close);
    return;
  }
  uv_tcp_nodelay(n, 1);
  char peer[kAddressTextSize] = {};
  if (!peer_address(n, peer, nullptr)) {
    err_printf("Could not get peer name.\n");
    uv_close(as_handle(n), on_close);
    return;
  }
  char local[kAddressTextSize] = {};
  int local_port = 0;
  if (!local_address(n, local, &local_port)) {
    err_printf("Could not get local name.\n");
    uv_close(as_handle(n), on_close);
    return;
  }
  if (is_blacklisted_peer(peer)) {
    // Printed whatever allow_print says: a refused connection is worth the operator's attention.
    con_printf("Ignoring connection from blacklisted IP: %s\n", peer);
    auto shutdown = std::make_unique<uv_shutdown_t>();
    if (uv_shutdown(shutdown.get(), reinterpret_cast<uv_stream_t*>(n), on_shutdown) == 0) {
      shutdown.release();  // on_shutdown releases it
    } else {
      uv_close(as_handle(n), on_close);
    }
    return;
  }
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& c = gatewayConfigs[i];
    if (c.IS_SERVER && c.LAN1_PORT == local_port && same_address(c.PROXY_IP, peer)) adopt(c, n, Side::Server);
  }
  // A connection that no tunnel adopted is read all the same: its data is then treated as coming
  // from an unknown source.
  give_record(n, peer);
  con_printf("Received a connection from %s\n", peer);
  start_reading(n);
}

void alloc_buffer(uv_handle_t*, std::size_t, uv_buf_t* buf) {
  // One read buffer for every link: libuv hands it to on_read at once, which consumes it before
  // returning (a partial frame is copied into the link's own record, a task that must wait copies
  // its body), so no read ever finds it in use. Only sealed bytes pass through it.
  alignas(64) static char shared[kReadBufferSize];
  *buf = uv_buf_init(shared, sizeof shared);
}

void close_connection(uv_tcp_t* link) { close_link(link, true); }

void close_connection_non_new(uv_tcp_t* link) {
  // The adopting connection restarts the rekey timer at once; the timers are only stopped.
  close_link(link, false);
}

void on_close(uv_handle_t* handle) {
  if (handle->type == UV_TCP && handle->data != nullptr)
    release_record_handle(static_cast<ClientData*>(handle->data));
  HandleOwner<uv_handle_t> owned(handle);
  con_puts("closed.");
}

WriteRequest::~WriteRequest() {
  if (wipe && frame) sodium_memzero(frame.get(), length);
}

void on_write(uv_write_t* req, int status) {
  std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(req->data));
  if (status < 0) err_printf("uv_write error: %s\n", uv_strerror(status));
}

void on_write_nratc(uv_write_t* req, int status) {
  std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(req->data));
  owned->wipe = true;  // a reply frame always carried key-protected bytes
  if (status < 0) err_printf("uv_write failed: %s\n", uv_strerror(status));
  if (owned->config) owned->config->layer1_reply_busy = false;
}

void on_shutdown(uv_shutdown_t* req, int status) {
  (void)status;  // the connection is closed whether or not the shutdown went through
  std::unique_ptr<uv_shutdown_t> owned(req);
  con_puts("[on_shutdown] Shutdown callback triggered.");
  if (!uv_is_closing(as_handle(req->handle))) uv_close(as_handle(req->handle), on_close);
}

namespace {

// Frames kept by a WriteBatch for one link, then the combined write that carries them.
struct CombinedWrite {
  uv_write_t req{};
  uv_tcp_t* link = nullptr;
  std::vector<std::pair<std::unique_ptr<WriteRequest>, uv_write_cb>> parts;
  std::size_t bytes = 0;  // sum of the parts' lengths
};

int batch_depth = 0;
std::vector<std::unique_ptr<CombinedWrite>> batched;

void on_combined_write(uv_write_t* req, int status) {
  std::unique_ptr<CombinedWrite> owned(static_cast<CombinedWrite*>(req->data));
  for (auto& [w, cb] : owned->parts) cb(&w.release()->req, status);
}

bool writable(uv_tcp_t* link) { return link != nullptr && !uv_is_closing(as_handle(link)); }

// The frames the current batch keeps for this link, or null.
CombinedWrite* batched_for(uv_tcp_t* link) {
  for (const auto& cw : batched)
    if (cw->link == link) return cw.get();
  return nullptr;
}

// Hands bufs to the kernel at once when nothing is queued before them (no write request, no
// completion deferred to the next loop turn, no change of the poll set). Returns true when every
// byte went; otherwise bufs/count are advanced past what went and the caller queues the rest with
// uv_write, which also reports any error exactly as a queued write does.
bool write_now(uv_tcp_t* link, uv_buf_t*& bufs, unsigned int& count) {
  auto* stream = reinterpret_cast<uv_stream_t*>(link);
  if (uv_stream_get_write_queue_size(stream) != 0) return false;
  int sent = uv_try_write(stream, bufs, count);
  if (sent < 0) return false;
  while (count > 0 && static_cast<std::size_t>(sent) >= bufs->len) {
    sent -= static_cast<int>(bufs->len);
    ++bufs;
    --count;
  }
  if (count == 0) return true;
  bufs->base += sent;
  bufs->len -= static_cast<std::size_t>(sent);
  return false;
}

void flush_batched() {
  std::vector<std::unique_ptr<CombinedWrite>> all = std::move(batched);
  batched.clear();
  std::vector<uv_buf_t> bufs;
  for (auto& cw : all) {
    auto* stream = reinterpret_cast<uv_stream_t*>(cw->link);
    cw->req.data = cw.get();
    if (!writable(cw->link)) {
      // Reported to every frame as a write that failed after it was started.
      on_combined_write(&cw.release()->req, UV_ENOTCONN);
      continue;
    }
    bufs.clear();
    for (auto& part : cw->parts)
      bufs.push_back(uv_buf_init(reinterpret_cast<char*>(part.first->frame.get()),
                                 static_cast<unsigned int>(part.first->length)));
    uv_buf_t* rest = bufs.data();
    auto count = static_cast<unsigned int>(bufs.size());
    if (write_now(cw->link, rest, count)) {
      on_combined_write(&cw.release()->req, 0);
      continue;
    }
    if (cw->parts.size() == 1) {
      // A lone frame is queued exactly as it would have been without the batch.
      auto& [w, cb] = cw->parts.front();
      const int rc = uv_write(&w->req, stream, rest, count, cb);
      if (rc == 0) {
        w.release();
      } else {
        cb(&w.release()->req, rc);
      }
      continue;
    }
    const int rc = uv_write(&cw->req, stream, rest, count, on_combined_write);
    if (rc == 0) {
      cw.release();  // on_combined_write takes it back
    } else {
      on_combined_write(&cw.release()->req, rc);
    }
  }
}

}  // namespace

std::size_t link_backlog(uv_tcp_t* link) {
  if (link == nullptr) return 0;
  const CombinedWrite* kept = batched_for(link);
  return uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(link)) + (kept ? kept->bytes : 0);
}

WriteBatch::WriteBatch() { ++batch_depth; }

WriteBatch::~WriteBatch() {
  if (--batch_depth == 0 && !batched.empty()) flush_batched();
}

int write_frame(uv_tcp_t* link, std::unique_ptr<uint8_t[]> frame, std::size_t length, uv_write_cb cb,
                GatewayConfig* config, bool wipe, bool complete_on_error) {
  auto w = std::make_unique<WriteRequest>();
  w->frame = std::move(frame);
  w->length = length;
  w->config = config;
  w->wipe = wipe;
  w->req.data = w.get();
  int rc = UV_ENOTCONN;
  if (writable(link) && batch_depth > 0) {
    CombinedWrite* cw = batched_for(link);
    if (cw == nullptr) {
      batched.push_back(std::make_unique<CombinedWrite>());
      cw = batched.back().get();
      cw->link = link;
    }
    cw->bytes += length;
    cw->parts.emplace_back(std::move(w), cb);
    return 0;
  }
  if (writable(link)) {
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->frame.get()), static_cast<unsigned int>(length));
    rc = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(link), &buf, 1, cb);
  }
  if (rc == 0) {
    w.release();  // the completion callback takes it back
    return 0;
  }
  if (complete_on_error) {
    cb(&w.release()->req, rc);  // the one release site, as for a write that did complete
    return rc;
  }
  return rc;  // w's destructor releases (and wipes) the frame
}
