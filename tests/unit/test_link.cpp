// Links over real loopback sockets, inside this process, on a loop of the test's own: the
// gateway's listener and connect callbacks on one side, scripted peers speaking the frame format
// on the other. Timer callbacks are called directly rather than waited for. Every test ends with
// every handle closed and uv_loop_close() succeeding, so a leaked handle fails the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/console_state.h"
#include "console/gateway_config.h"
#include "guard/blacklist.h"
#include "link/connection.h"
#include "link/reconnect.h"
#include "link/frame_parser.h"
#include "link/frame_reader.h"
#include "link/wire.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame_bytes(std::size_t len, uint8_t fill) {
  Bytes f(kHeaderSize + len, fill);
  put_frame_header(f.data(), len);
  return f;
}

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// The scripted other end of a connection.
struct Peer {
  uv_tcp_t tcp{};
  uv_connect_t connect{};
  int connect_status = 1;  // 1 while the connect is pending
  bool eof = false;
  bool closed = false;
  std::string received;
};

void peer_alloc(uv_handle_t*, std::size_t, uv_buf_t* buf) {
  static char space[65536];
  *buf = uv_buf_init(space, sizeof space);
}

void peer_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  auto* p = static_cast<Peer*>(s->data);
  if (n < 0) p->eof = true;
  if (n > 0) p->received.append(buf->base, static_cast<std::size_t>(n));
}

void peer_closed(uv_handle_t* h) { static_cast<Peer*>(h->data)->closed = true; }

GatewayConfig tunnel(const char* proxy, const char* local, const char* dest, int port, bool server) {
  GatewayConfig c = GatewayConfig::zeroed();
  std::snprintf(c.PROXY_IP, sizeof c.PROXY_IP, "%s", proxy);
  std::snprintf(c.LOCAL_IP, sizeof c.LOCAL_IP, "%s", local);
  std::snprintf(c.DEST_IP, sizeof c.DEST_IP, "%s", dest);
  c.LAN1_PORT = port;
  c.IS_SERVER = server;
  c.started = true;
  return c;
}

int bound_port(const uv_tcp_t* h) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  uv_tcp_getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

class LinkTest : public ::testing::Test {
 public:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/vek-link-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);  // blacklist.txt is written here
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    uv_timer_init(&loop_, &watchdog_);
    owned_.insert(reinterpret_cast<uv_handle_t*>(&watchdog_));
    gatewayConfigs.clear();
    gatewayCount = 0;
    ipAttempts.clear();
    blacklistedIps.clear();
    allow_print = true;
  }

  void TearDown() override {
    {
      Capture cap(out_, err_);
      for (auto& p : peers_)
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&p->tcp))) uv_close(reinterpret_cast<uv_handle_t*>(&p->tcp), peer_closed);
      for (auto& h : sockets_)
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(h.get()))) uv_close(reinterpret_cast<uv_handle_t*>(h.get()), nullptr);
      // What is left on the loop belongs to the gateway: its links (with or without a record)
      // and its listener. A link is closed the way the gateway closes it at stop.
      uv_walk(
          &loop_,
          [](uv_handle_t* h, void* arg) {
            auto* self = static_cast<LinkTest*>(arg);
            if (h->type != UV_TCP || uv_is_closing(h) || self->owned_.count(h) != 0) return;
            if (h->data != nullptr) {
              close_connection(reinterpret_cast<uv_tcp_t*>(h));
            } else {
              uv_close(h, on_close);
            }
          },
          this);
      for (std::size_t i = 0; i < gatewayCount; ++i) {
        GatewayConfig& c = gatewayConfigs[i];
        if (!c.timers_ready) continue;
        for (uv_timer_t* t : {&c.rekey_timer, &c.layer1_reset_timer, &c.layer2_reset_timer})
          uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
        c.timers_ready = false;
      }
      uv_close(reinterpret_cast<uv_handle_t*>(&watchdog_), nullptr);
      uv_run(&loop_, UV_RUN_DEFAULT);
    }
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "a handle was left open";
    gatewayConfigs.clear();
    gatewayCount = 0;
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Runs the loop until pred holds or 5 s have passed (a watchdog keeps the loop turning).
  bool run_until(const std::function<bool()>& pred) {
    Capture cap(out_, err_);
    uv_update_time(&loop_);
    const uint64_t deadline = uv_now(&loop_) + 5000;
    uv_timer_start(&watchdog_, [](uv_timer_t*) {}, 10, 10);
    while (!pred() && uv_now(&loop_) < deadline) {
      uv_run(&loop_, UV_RUN_ONCE);
      cap.drain();
    }
    uv_timer_stop(&watchdog_);
    return pred();
  }

  // Runs the loop until nothing more happens within a short while.
  void settle() {
    int rounds = 0;
    run_until([&] { return ++rounds > 20; });
  }

  std::size_t add_tunnel(const GatewayConfig& c) {
    gatewayConfigs.push_back(c);
    return gatewayCount++;
  }

  // The gateway's listener on 127.0.0.1, as a server tunnel's start makes it.
  int listen_gateway() {
    uv_tcp_t* h = new_handle<uv_tcp_t>();
    uv_tcp_init(&loop_, h);
    sockaddr_in addr{};
    uv_ip4_addr("127.0.0.1", 0, &addr);
    EXPECT_EQ(uv_tcp_bind(h, reinterpret_cast<const sockaddr*>(&addr), 0), 0);
    EXPECT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(h), 16, on_new_connection), 0);
    return bound_port(h);
  }

  // A scripted peer connecting from `source` (any port) to 127.0.0.1:port.
  Peer& connect_peer(int port, const char* source = "127.0.0.1") {
    peers_.push_back(std::make_unique<Peer>());
    Peer& p = *peers_.back();
    uv_tcp_init(&loop_, &p.tcp);
    p.tcp.data = &p;
    owned_.insert(reinterpret_cast<uv_handle_t*>(&p.tcp));
    sockaddr_in from{};
    uv_ip4_addr(source, 0, &from);
    EXPECT_EQ(uv_tcp_bind(&p.tcp, reinterpret_cast<const sockaddr*>(&from), 0), 0);
    sockaddr_in to{};
    uv_ip4_addr("127.0.0.1", port, &to);
    p.connect.data = &p;
    uv_tcp_connect(&p.connect, &p.tcp, reinterpret_cast<const sockaddr*>(&to), [](uv_connect_t* req, int status) {
      auto* peer = static_cast<Peer*>(req->data);
      peer->connect_status = status;
      if (status == 0) uv_read_start(req->handle, peer_alloc, peer_read);
    });
    return p;
  }

  // A plain socket of the test's own, closed by the fixture.
  uv_tcp_t* own_socket() {
    sockets_.push_back(std::make_unique<uv_tcp_t>());
    uv_tcp_t* h = sockets_.back().get();
    uv_tcp_init(&loop_, h);
    owned_.insert(reinterpret_cast<uv_handle_t*>(h));
    return h;
  }

  void send(Peer& p, const Bytes& bytes) {
    ASSERT_TRUE(run_until([&] { return p.connect_status == 0; }));
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), bytes.size());
    ASSERT_EQ(uv_try_write(reinterpret_cast<uv_stream_t*>(&p.tcp), &buf, 1), static_cast<int>(bytes.size()));
  }

  // The gateway's side of the connection whose peer address is `peer` and that has a record.
  ClientData* record_of(const char* peer) {
    struct Find {
      LinkTest* self;
      const char* peer;
      ClientData* found;
    } find{this, peer, nullptr};
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void* arg) {
          auto* f = static_cast<Find*>(arg);
          if (h->type != UV_TCP || h->data == nullptr || uv_is_closing(h) || f->self->owned_.count(h) != 0) return;
          auto* c = static_cast<ClientData*>(h->data);
          if (std::strcmp(c->peer_ip, f->peer) == 0) f->found = c;
        },
        &find);
    return find.found;
  }

  // Open TCP handles of the gateway: listeners and links.
  int gateway_tcp_handles() {
    struct Count {
      LinkTest* self;
      int n;
    } count{this, 0};
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void* arg) {
          auto* c = static_cast<Count*>(arg);
          if (h->type == UV_TCP && !uv_is_closing(h) && c->self->owned_.count(h) == 0) ++c->n;
        },
        &count);
    return count.n;
  }

  static std::string blacklist_file() {
    std::ifstream in("blacklist.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  uv_loop_t loop_{};
  uv_timer_t watchdog_{};
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<uv_tcp_t>> sockets_;
  std::set<uv_handle_t*> owned_;  // the test's own handles, as opposed to the gateway's
  std::string out_;
  std::string err_;
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(LinkTest, AcceptedConnectionIsAdoptedAndAReconnectReplacesIt) {
  const int port = listen_gateway();
  const std::size_t s = add_tunnel(tunnel("127.0.0.1", "10.10.2.2", "10.10.1.2", port, true));
  // A tunnel of the same other gateway on another port, and one that does not listen: neither
  // may take the connection.
  const std::size_t other_port = add_tunnel(tunnel("127.0.0.1", "10.10.2.3", "10.10.1.3", port + 1, true));
  const std::size_t client_role = add_tunnel(tunnel("127.0.0.1", "10.10.2.4", "10.10.1.4", port, false));
  gatewayConfigs[s].waiting = true;
  gatewayConfigs[s].layer1_reply_busy = true;

  Peer& first = connect_peer(port);
  ASSERT_TRUE(run_until([&] { return gatewayConfigs[s].link != nullptr; }));
  GatewayConfig& t = gatewayConfigs[s];
  uv_tcp_t* first_link = t.link;
  EXPECT_TRUE(t.healthy);
  EXPECT_FALSE(t.waiting);
  EXPECT_FALSE(t.layer1_reply_busy);
  EXPECT_TRUE(t.timers_ready);
  EXPECT_NEAR(static_cast<double>(t.last_layer1_reset_ms), static_cast<double>(uv_hrtime() / 1000000), 2000.0);
  ASSERT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&t.rekey_timer)));
  EXPECT_GT(uv_timer_get_due_in(&t.rekey_timer), 230000u);  // the accepting side turns first after 240 s
  EXPECT_LE(uv_timer_get_due_in(&t.rekey_timer), 240000u);
  EXPECT_EQ(uv_timer_get_repeat(&t.rekey_timer), 240000u);
  EXPECT_EQ(t.rekey_timer.data, &t);
  EXPECT_EQ(gatewayConfigs[other_port].link, nullptr);
  EXPECT_EQ(gatewayConfigs[client_role].link, nullptr);
  ClientData* first_record = static_cast<ClientData*>(first_link->data);
  ASSERT_NE(first_record, nullptr);
  EXPECT_STREQ(first_record->peer_ip, "127.0.0.1");
  EXPECT_EQ(first_record->frame_timer.data, first_record);
  EXPECT_EQ(occurrences(out_, "Received a connection from 127.0.0.1\n"), 1u);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  uv_os_fd_t fd;
  ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(first_link), &fd), 0);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  // The other gateway connects again while the first link is open: the new connection becomes
  // the link, the old one is closed (its peer sees the end of the stream), and the rekey timer
  // starts over with the full first delay.
  uv_timer_stop(&t.rekey_timer);
  Peer& second = connect_peer(port);
  ASSERT_TRUE(run_until([&] { return t.link != first_link && t.link != nullptr && first.eof; }));
  EXPECT_TRUE(contains(out_, "Attempting to close and re-open connection\n"));
  EXPECT_EQ(occurrences(out_, "Received a connection from 127.0.0.1\n"), 2u);
  EXPECT_TRUE(contains(out_, "closed.\n"));
  EXPECT_FALSE(second.eof);
  EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&t.rekey_timer)));
  EXPECT_GT(uv_timer_get_due_in(&t.rekey_timer), 230000u);
  EXPECT_EQ(gateway_tcp_handles(), 2);  // the listener and the new link

  // The new link reads: a header and part of a body leave its record waiting for the rest.
  send(second, prefix(frame_bytes(50, 0x41), 10));
  auto* record = static_cast<ClientData*>(t.link->data);
  ASSERT_TRUE(run_until([&] { return record->received == 7; }));
  EXPECT_EQ(frame_state(*record), FrameState::BodyPending);
  EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&record->frame_timer)));
  EXPECT_EQ(err_, "");
}

TEST_F(LinkTest, ConnectingTunnelAdoptsItsConnection) {
  // The other gateway's listener is a plain socket here.
  uv_tcp_t* raw_listener = own_socket();
  raw_listener->data = this;
  sockaddr_in addr{};
  uv_ip4_addr("127.0.0.1", 0, &addr);
  ASSERT_EQ(uv_tcp_bind(raw_listener, reinterpret_cast<const sockaddr*>(&addr), 0), 0);
  ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(raw_listener), 4,
                      [](uv_stream_t* server, int) {
                        auto* self = static_cast<LinkTest*>(server->data);
                        self->peers_.push_back(std::make_unique<Peer>());
                        Peer& p = *self->peers_.back();
                        uv_tcp_init(server->loop, &p.tcp);
                        p.tcp.data = &p;
                        self->owned_.insert(reinterpret_cast<uv_handle_t*>(&p.tcp));
                        if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&p.tcp)) == 0) {
                          p.connect_status = 0;
                          uv_read_start(reinterpret_cast<uv_stream_t*>(&p.tcp), peer_alloc, peer_read);
                        }
                      }),
            0);
  const int port = bound_port(raw_listener);
  const std::size_t c = add_tunnel(tunnel("127.0.0.1", "10.10.1.2", "10.10.2.2", port, false));
  const std::size_t elsewhere = add_tunnel(tunnel("127.0.0.5", "10.10.1.3", "10.10.2.3", port, false));

  auto start = [&](int to_port) {
    uv_tcp_t* h = new_handle<uv_tcp_t>();
    uv_tcp_init(&loop_, h);
    auto req = std::make_unique<ConnectRequest>();
    std::snprintf(req->proxy_ip, sizeof req->proxy_ip, "127.0.0.1");
    req->port = to_port;
    sockaddr_in to{};
    uv_ip4_addr("127.0.0.1", to_port, &to);
    ASSERT_EQ(uv_tcp_connect(&req->req, h, reinterpret_cast<const sockaddr*>(&to), on_client_connected), 0);
    req.release();  // on_client_connected releases it
  };
  start(port);
  GatewayConfig& t = gatewayConfigs[c];
  ASSERT_TRUE(run_until([&] { return t.link != nullptr && !peers_.empty(); }));
  EXPECT_TRUE(contains(out_, "Connected to 127.0.0.1\n"));
  EXPECT_TRUE(t.healthy);
  ASSERT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&t.rekey_timer)));
  EXPECT_GT(uv_timer_get_due_in(&t.rekey_timer), 110000u);  // the connecting side turns first after 120 s
  EXPECT_LE(uv_timer_get_due_in(&t.rekey_timer), 120000u);
  EXPECT_EQ(uv_timer_get_repeat(&t.rekey_timer), 240000u);
  EXPECT_EQ(gatewayConfigs[elsewhere].link, nullptr);
  ASSERT_NE(t.link->data, nullptr);
  EXPECT_STREQ(static_cast<ClientData*>(t.link->data)->peer_ip, "127.0.0.1");

  // A connection that fails reports the loop's error text and leaves nothing open.
  const std::string err_before = err_;
  uv_tcp_t* probe = own_socket();
  sockaddr_in any{};
  uv_ip4_addr("127.0.0.1", 0, &any);
  ASSERT_EQ(uv_tcp_bind(probe, reinterpret_cast<const sockaddr*>(&any), 0), 0);
  const int closed_port = bound_port(probe);  // bound, never listening: connecting is refused
  const int handles_before = gateway_tcp_handles();
  start(closed_port);
  ASSERT_TRUE(run_until([&] { return err_.size() > err_before.size(); }));
  settle();
  EXPECT_EQ(err_.substr(err_before.size()), std::string(uv_strerror(UV_ECONNREFUSED)) + "\n");
  EXPECT_TRUE(contains(out_, "Cannot connect to the other Vek Gateway 127.0.0.1 on port " + std::to_string(closed_port) +
                                 ": " + uv_strerror(UV_ECONNREFUSED) + ". Retrying in the background.\n"));
  EXPECT_EQ(gateway_tcp_handles(), handles_before);
  EXPECT_NE(t.link, nullptr);
}

TEST_F(LinkTest, StalledBodyTimesOutAndClosesTheConnection) {
  const int port = listen_gateway();
  const std::size_t s = add_tunnel(tunnel("127.0.0.1", "10.10.2.2", "10.10.1.2", port, true));
  Peer& peer = connect_peer(port);
  GatewayConfig& t = gatewayConfigs[s];
  ASSERT_TRUE(run_until([&] { return t.link != nullptr; }));
  auto* record = static_cast<ClientData*>(t.link->data);

  const Bytes stalled = frame_bytes(100, 0x51);
  send(peer, prefix(stalled, 13));
  ASSERT_TRUE(run_until([&] { return record->received == 10; }));
  ASSERT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&record->frame_timer)));
  EXPECT_LE(uv_timer_get_due_in(&record->frame_timer), kFrameTimeoutMs);
  EXPECT_EQ(uv_timer_get_repeat(&record->frame_timer), 0u);

  {
    Capture cap(out_, err_);
    on_timeout(&record->frame_timer);
  }
  // One failed attempt is counted, and the connection, whose stream can no longer be cut into
  // frames, is closed for good: the other end sees the end of the stream.
  EXPECT_EQ(ipAttempts["127.0.0.1"], 1);
  EXPECT_EQ(t.link, nullptr);
  ASSERT_TRUE(run_until([&] { return peer.eof; }));
  EXPECT_FALSE(blacklistedIps.count("127.0.0.1"));
}

TEST_F(LinkTest, RejectedLengthLeavesTheRecordBrokenForOneRead) {
  const int port = listen_gateway();
  const std::size_t s = add_tunnel(tunnel("127.0.0.1", "10.10.2.2", "10.10.1.2", port, true));
  Peer& peer = connect_peer(port);
  GatewayConfig& t = gatewayConfigs[s];
  ASSERT_TRUE(run_until([&] { return t.link != nullptr; }));
  // While a key reset is pending, complete data messages are dropped silently by the inbound
  // path, so the bodies completed below have no further effect.
  t.waiting = true;
  auto* record = static_cast<ClientData*>(t.link->data);

  send(peer, Bytes{0x71, 0x0f, 0xa1, 1, 2, 3});  // 4001 announced in a fresh read of 6 bytes
  ASSERT_TRUE(run_until([&] { return frame_state(*record) == FrameState::Broken; }));
  EXPECT_EQ(ipAttempts["127.0.0.1"], 1);

  // The next read, even a complete frame, is discarded without a count.
  send(peer, frame_bytes(20, 0x52));
  ASSERT_TRUE(run_until([&] { return frame_state(*record) == FrameState::Idle; }));
  EXPECT_EQ(occurrences(out_, "Error. Resetting for safety.\n"), 1u);
  EXPECT_EQ(ipAttempts["127.0.0.1"], 1);

  // The read after that is processed: a partial frame is held, then completed and handed on.
  const Bytes next = frame_bytes(50, 0x53);
  send(peer, prefix(next, 8));
  ASSERT_TRUE(run_until([&] { return record->received == 5; }));
  EXPECT_EQ(frame_state(*record), FrameState::BodyPending);
  send(peer, Bytes(next.begin() + 8, next.end()));
  ASSERT_TRUE(run_until([&] { return frame_state(*record) == FrameState::Idle; }));
  EXPECT_FALSE(uv_is_active(reinterpret_cast<uv_handle_t*>(&record->frame_timer)));
  EXPECT_EQ(ipAttempts["127.0.0.1"], 1);
  EXPECT_EQ(occurrences(out_, "Error. Resetting for safety.\n"), 1u);
}

TEST_F(LinkTest, UnknownSourceIsBlacklistedAndThenRefused) {
  const int port = listen_gateway();
  add_tunnel(tunnel("127.0.0.1", "10.10.2.2", "10.10.1.2", port, true));

  Peer& stranger = connect_peer(port, "127.0.0.2");
  ASSERT_TRUE(run_until([&] { return record_of("127.0.0.2") != nullptr; }));
  EXPECT_TRUE(contains(out_, "Received a connection from 127.0.0.2\n"));
  EXPECT_EQ(gatewayConfigs[0].link, nullptr);

  // First data: ten counts at once, so the address is listed; the connection stays open.
  send(stranger, frame_bytes(30, 0x61));
  ASSERT_TRUE(run_until([&] { return blacklistedIps.count("127.0.0.2") != 0; }));
  settle();
  EXPECT_TRUE(contains(out_, "Received a data packet from an unknown source: 127.0.0.2\n"));
  EXPECT_EQ(ipAttempts["127.0.0.2"], 10);
  EXPECT_EQ(blacklist_file(), "127.0.0.2 10 1\n");
  EXPECT_FALSE(stranger.eof);

  // Its next data closes the connection.
  send(stranger, frame_bytes(30, 0x62));
  ASSERT_TRUE(run_until([&] { return stranger.eof; }));
  EXPECT_TRUE(contains(out_, "Ignoring data packet from blacklisted IP: 127.0.0.2\n"));
  EXPECT_EQ(ipAttempts["127.0.0.2"], 10);
  settle();
  EXPECT_EQ(record_of("127.0.0.2"), nullptr);

  // A new connection from the listed address is shut down unread; this is said even while
  // background notices are off.
  allow_print = false;
  const std::size_t shutdowns_before = occurrences(out_, "[on_shutdown] Shutdown callback triggered.\n");
  Peer& again = connect_peer(port, "127.0.0.2");
  ASSERT_TRUE(run_until([&] { return again.eof; }));
  settle();
  EXPECT_TRUE(contains(out_, "Ignoring connection from blacklisted IP: 127.0.0.2\n"));
  EXPECT_EQ(occurrences(out_, "[on_shutdown] Shutdown callback triggered.\n"), shutdowns_before + 1);
  EXPECT_EQ(record_of("127.0.0.2"), nullptr);
  EXPECT_EQ(gateway_tcp_handles(), 1);  // only the listener is left
  EXPECT_EQ(ipAttempts["127.0.0.2"], 10);
}

TEST_F(LinkTest, DataFromALocalTargetAddressIsAConfigurationError) {
  const int port = listen_gateway();
  add_tunnel(tunnel("127.0.0.1", "127.0.0.3", "10.10.1.2", port, true));
  Peer& local = connect_peer(port, "127.0.0.3");
  ASSERT_TRUE(run_until([&] { return record_of("127.0.0.3") != nullptr; }));
  send(local, frame_bytes(30, 0x71));
  ASSERT_TRUE(run_until([&] { return contains(out_, "Configuration Error! Check configuration list and IP routing.\n"); }));
  EXPECT_TRUE(ipAttempts.empty());
  EXPECT_EQ(gatewayConfigs[0].link, nullptr);
  EXPECT_FALSE(local.eof);
}

// The link ends from the other side: a clean end of stream or a reset. Either way the link is
// closed for good and detached from its tunnel, whose timers stop.
TEST_F(LinkTest, EndOfStreamOrResetClosesTheLink) {
  struct Case {
    const char* name;
    bool reset;
    const char* message;
  };
  for (const Case& k : {Case{"end of stream", false, "EOF detected, closing connection\n"},
                        Case{"connection reset", true, "Read error UV\n"}}) {
    SCOPED_TRACE(k.name);
    err_.clear();
    out_.clear();
    gatewayConfigs.clear();
    gatewayCount = 0;
    const int port = listen_gateway();
    const std::size_t s = add_tunnel(tunnel("127.0.0.1", "10.10.2.2", "10.10.1.2", port, true));
    Peer& peer = connect_peer(port);
    GatewayConfig& t = gatewayConfigs[s];
    ASSERT_TRUE(run_until([&] { return t.link != nullptr; }));
    send(peer, prefix(frame_bytes(40, 0x31), 9));  // a partial frame is dropped with the link
    settle();
    if (k.reset) {
      uv_os_fd_t fd;
      ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(&peer.tcp), &fd), 0);
      linger l{1, 0};
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&peer.tcp), peer_closed);
    ASSERT_TRUE(run_until([&] { return t.link == nullptr; }));
    settle();
    EXPECT_EQ(err_, k.message);
    EXPECT_TRUE(contains(out_, "closed.\n"));
    EXPECT_FALSE(uv_is_active(reinterpret_cast<uv_handle_t*>(&t.rekey_timer)));
    EXPECT_TRUE(t.timers_ready);  // stopped, not closed: they live as long as the record
    EXPECT_EQ(gateway_tcp_handles(), 1);  // only the listener is left
    // This case's handles go before the next case starts a listener of its own.
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
          if (h->type == UV_TCP && !uv_is_closing(h) && h->data == nullptr) uv_close(h, on_close);
        },
        nullptr);
    for (uv_timer_t* tm : {&t.rekey_timer, &t.layer1_reset_timer, &t.layer2_reset_timer})
      uv_close(reinterpret_cast<uv_handle_t*>(tm), nullptr);
    t.timers_ready = false;
    settle();
  }
}

TEST_F(LinkTest, WritesCompleteOnTheLinkAndFailedStartsCompleteToo) {
  const int port = listen_gateway();
  const std::size_t s = add_tunnel(tunnel("127.0.0.1", "10.10.2.2", "10.10.1.2", port, true));
  Peer& peer = connect_peer(port);
  GatewayConfig& t = gatewayConfigs[s];
  ASSERT_TRUE(run_until([&] { return t.link != nullptr && peer.connect_status == 0; }));

  auto owned_frame = [](const Bytes& b) {
    auto f = std::make_unique<uint8_t[]>(b.size());
    std::memcpy(f.get(), b.data(), b.size());
    return f;
  };
  const Bytes plain = frame_bytes(100, 0x21);
  const Bytes reply = frame_bytes(61, 0x22);
  EXPECT_EQ(write_frame(t.link, owned_frame(plain), plain.size(), on_write, nullptr, false, true), 0);
  t.layer1_reply_busy = true;
  EXPECT_EQ(write_frame(t.link, owned_frame(reply), reply.size(), on_write_nratc, &t, true, true), 0);
  ASSERT_TRUE(run_until([&] { return peer.received.size() == plain.size() + reply.size(); }));
  settle();
  Bytes expected = plain;
  expected.insert(expected.end(), reply.begin(), reply.end());
  EXPECT_EQ(Bytes(peer.received.begin(), peer.received.end()), expected);
  EXPECT_FALSE(t.layer1_reply_busy);
  EXPECT_EQ(err_, "");

  // A write that cannot start is completed through the same callbacks with its error, or only
  // released when the writer asked for no completion.
  const std::string refused = uv_strerror(UV_ENOTCONN);
  {
    Capture cap(out_, err_);
    EXPECT_EQ(write_frame(nullptr, owned_frame(plain), plain.size(), on_write, nullptr, false, true), UV_ENOTCONN);
    t.layer1_reply_busy = true;
    EXPECT_EQ(write_frame(nullptr, owned_frame(reply), reply.size(), on_write_nratc, &t, true, true), UV_ENOTCONN);
    EXPECT_EQ(write_frame(nullptr, owned_frame(plain), plain.size(), on_write, nullptr, false, false), UV_ENOTCONN);
  }
  EXPECT_FALSE(t.layer1_reply_busy);
  EXPECT_EQ(err_, "uv_write error: " + refused + "\nuv_write failed: " + refused + "\n");
}

TEST_F(LinkTest, HandlesWithoutARecordAreReported) {
  uv_tcp_t* bare = own_socket();
  uv_timer_t timer;
  uv_timer_init(&loop_, &timer);
  timer.data = nullptr;
  {
    Capture cap(out_, err_);
    close_connection(bare);
    on_timeout(&timer);
  }
  EXPECT_EQ(err_, "client_data is NULL.\nTimer fired, but timer data is missing.\n");
  EXPECT_FALSE(uv_is_closing(reinterpret_cast<uv_handle_t*>(bare)));  // nothing else is done
  EXPECT_TRUE(ipAttempts.empty());
  uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  settle();
}

TEST(SameAddress, ComparesByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"10.20.0.2", "10.20.0.2", true},
      {"10.20.0.2", "10.20.0.3", false},
      {"fd00:20::2", "fd00:0020:0000:0000:0000:0000:0000:0002", true},
      {"FD00:20::2", "fd00:20::2", true},
      {"fd00:20::2", "fd00:20::3", false},
      {"::ffff:10.20.0.2", "10.20.0.2", true},
      {"::10.20.0.2", "10.20.0.2", false},
      {"10.20.0.2", "", false},
      {"", "", true},
      {"not-an-address", "not-an-address", true},
      {"not-an-address", "10.20.0.2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_address(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_address(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace

TEST(Reconnect, BackoffDoublesFromOneSecondToThirty) {
  uint32_t delay = 0;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.push_back(delay = next_backoff(delay));
  EXPECT_EQ(seen, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}
