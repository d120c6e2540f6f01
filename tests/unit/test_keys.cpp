// Key management inside one process: ratchet turns, layer-1 and layer-2 resets and the connection
// test, over real loopback TCP links on a loop of the test's own, with the tunnel stores on temporary
// SQLCipher files.
//
// Two kinds of set-up:
// - one gateway tunnel (B, store 1) whose other end is a scripted peer: the test reads every frame
//   the gateway writes and speaks for the other gateway with A's states (store 0);
// - two gateway tunnels in the same process (A in store 0 connecting from 127.0.0.2, B in store 1
//   accepting on 127.0.0.1): mirrored address pairs never share a queue or a cache, so the two
//   ends of the whole protocol run against each other.
// Timer callbacks are called directly instead of waited for; every test ends with every handle
// closed and uv_loop_close() succeeding.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cipher/kestrune.h"
#include "console/console_state.h"
#include "console/gateway_config.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "keys/clock.h"
#include "keys/common.h"
#include "keys/handlers.h"
#include "keys/layer.h"
#include "keys/requests.h"
#include "keys/tick.h"
#include "keys/turn.h"
#include "link/connection.h"
#include "link/gateway.h"
#include "link/wire.h"
#include "store/db.h"
#include "tunnel/queues.h"
#include "tunnel/sealing.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kDbKey = "0123456789abcdefghijklmnopqrstuv";
const std::string L = "10.10.1.2";  // A's local target, B's destination
const std::string D = "10.10.2.2";  // A's destination, B's local target
constexpr const char* kServerAddr = "127.0.0.1";  // B listens here; A's other gateway
constexpr const char* kClientAddr = "127.0.0.2";  // A connects from here; B's other gateway

struct Peer {
  uv_tcp_t tcp{};
  uv_connect_t connect{};
  int connect_status = 1;
  std::string received;
};

void peer_alloc(uv_handle_t*, std::size_t, uv_buf_t* buf) {
  static char space[65536];
  *buf = uv_buf_init(space, sizeof space);
}

void peer_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  if (n > 0) static_cast<Peer*>(s->data)->received.append(buf->base, static_cast<std::size_t>(n));
}

// The frames of a byte stream, as (body) byte strings.
std::vector<std::string> frames_of(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + kHeaderSize <= stream.size()) {
    EXPECT_EQ(static_cast<uint8_t>(stream[at]), kSecurityByte);
    const std::size_t len = (static_cast<uint8_t>(stream[at + 1]) << 8) | static_cast<uint8_t>(stream[at + 2]);
    if (at + kHeaderSize + len > stream.size()) break;
    out.push_back(stream.substr(at + kHeaderSize, len));
    at += kHeaderSize + len;
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

GatewayConfig tunnel(const char* proxy, const std::string& local, const std::string& dest, bool server, int db) {
  GatewayConfig c = GatewayConfig::zeroed();
  std::snprintf(c.PROXY_IP, sizeof c.PROXY_IP, "%s", proxy);
  std::snprintf(c.LOCAL_IP, sizeof c.LOCAL_IP, "%s", local.c_str());
  std::snprintf(c.DEST_IP, sizeof c.DEST_IP, "%s", dest.c_str());
  c.IS_SERVER = server;
  c.DB = db;
  c.started = true;
  return c;
}

// The two ends of one chain hold equal keys, indexes, positions and janus characters; their
// handshake keys differ only in sign.
void expect_same_chain(const RatchetCPP& a, const RatchetCPP& b, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(holds_chain(a));
  ASSERT_TRUE(holds_chain(b));
  auto digits = [](const std::string& k) { return k.empty() || k[0] != '-' ? k : k.substr(1); };
  EXPECT_EQ(digits(a.handshakeKey), digits(b.handshakeKey));
  EXPECT_NE(a.handshakeKey, b.handshakeKey);
  EXPECT_EQ(a.janusKey, b.janusKey);
  EXPECT_EQ(a.shuffleKey, b.shuffleKey);
  EXPECT_EQ(a.otpKey, b.otpKey);
  EXPECT_EQ(a.messageKey, b.messageKey);
  EXPECT_EQ(a.handshakeyKeyIndex, b.handshakeyKeyIndex);
  EXPECT_EQ(a.shuffleKeyFirstPos, b.shuffleKeyFirstPos);
  EXPECT_EQ(a.otpKeyIndex, b.otpKeyIndex);
  EXPECT_EQ(a.messageKeyFirstPos, b.messageKeyFirstPos);
}

uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }

class KeysTest : public ::testing::Test {
 public:
  static constexpr std::size_t kA = 0;
  static constexpr std::size_t kB = 1;

  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/vek-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    {
      Capture cap(out_, err_);
      for (int i = 0; i < 2; ++i) {
        sqlite3*& db = *store_slot(i);
        open_encrypted_db(db, ("kestrune_gateway_db" + std::to_string(i)).c_str(), kDbKey);
        enable_wal_mode(db);
        set_busy_timeout(db);
        create_ratc_table(db);
        create_ratc_layer1_table(db);
        create_ratc_layer2_table(db);
        create_rsa_keys_storage_table(db);
      }
      // The audit files exist as configuring the tunnels leaves them.
      for (const std::string& f : {L + "_" + D + "_Incoming_Data", L + "_" + D + "_Outgoing_Data",
                                   D + "_" + L + "_Incoming_Data", D + "_" + L + "_Outgoing_Data"})
        checkAndCreateFile(f);
    }
    ASSERT_NE(store_handle(0), nullptr);
    ASSERT_NE(store_handle(1), nullptr);
    layer1Key.assign(32, '\0');
    randombytes_buf(layer1Key.data(), layer1Key.size());
    for (int i = 0; i < 2; ++i) {
      mbs[i].map.clear();
      mbr[i].map.clear();
    }
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    uv_timer_init(&loop_, &watchdog_);
    owned_.insert(reinterpret_cast<uv_handle_t*>(&watchdog_));
    gatewayConfigs.clear();
    gatewayCount = 0;
    // push_back fills the slot at gatewayCount.
    gatewayConfigs.push_back(tunnel(kServerAddr, L, D, false, 0));  // A
    ++gatewayCount;
    gatewayConfigs.push_back(tunnel(kClientAddr, D, L, true, 1));  // B
    ++gatewayCount;
    ipAttempts.clear();
    blacklistedIps.clear();
    allow_print = true;
    out_.clear();
    err_.clear();
    pair();
  }

  void TearDown() override {
    {
      Capture cap(out_, err_);
      for (auto& p : peers_)
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&p->tcp))) uv_close(reinterpret_cast<uv_handle_t*>(&p->tcp), nullptr);
      uv_walk(
          &loop_,
          [](uv_handle_t* h, void* arg) {
            auto* self = static_cast<KeysTest*>(arg);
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
      close_stores(0, 1);
    }
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "a handle was left open";
    rekey_clock_source = nullptr;
    gatewayConfigs.clear();
    gatewayCount = 0;
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  GatewayConfig& A() { return gatewayConfigs[kA]; }
  GatewayConfig& B() { return gatewayConfigs[kB]; }
  sqlite3* store(std::size_t who) { return store_handle(static_cast<int>(who)); }

  // Pairing: A holds the creating end, B the accepting end, for both directions and all layers;
  // the layer-0 states are cached as a start would cache them.
  void pair() {
    RatchetCPP created = CPPKestrune::CreateChain();
    created.isValid = true;
    RatchetCPP accepted = CPPKestrune::AddChain(created.recipientCode);
    accepted.isValid = true;
    Capture cap(out_, err_);
    for (auto [who, state] : {std::pair<std::size_t, RatchetCPP*>{kA, &created}, {kB, &accepted}}) {
      const GatewayConfig& c = gatewayConfigs[who];
      for (auto save : {save_ratc_to_db, save_ratc_to_db_layer1, save_ratc_to_db_layer2}) {
        save(store(who), *state, c.LOCAL_IP, c.DEST_IP);
        save(store(who), *state, c.DEST_IP, c.LOCAL_IP);
      }
      cache_write(mbs[c.DB], std::string(c.LOCAL_IP) + c.DEST_IP, wrap_state(*state));
      cache_write(mbr[c.DB], std::string(c.DEST_IP) + c.LOCAL_IP, wrap_state(*state));
    }
  }

  bool run_until(const std::function<bool()>& pred, uint64_t within_ms = 5000) {
    Capture cap(out_, err_);
    uv_update_time(&loop_);
    const uint64_t deadline = uv_now(&loop_) + within_ms;
    uv_timer_start(&watchdog_, [](uv_timer_t*) {}, 10, 10);
    while (!pred() && uv_now(&loop_) < deadline) {
      uv_run(&loop_, UV_RUN_ONCE);
      cap.drain();
    }
    uv_timer_stop(&watchdog_);
    return pred();
  }

  // Runs the loop for a short while, until every frame in flight has been handled.
  void settle() {
    int rounds = 0;
    run_until([&] { return ++rounds > 25; });
  }

  // Runs a call of the gateway's code with its output captured.
  void call(const std::function<void()>& fn) {
    Capture cap(out_, err_);
    fn();
  }

  // B's listener on 127.0.0.1.
  int listen_b() {
    uv_tcp_t* h = new_handle<uv_tcp_t>();
    uv_tcp_init(&loop_, h);
    sockaddr_in addr{};
    uv_ip4_addr(kServerAddr, 0, &addr);
    EXPECT_EQ(uv_tcp_bind(h, reinterpret_cast<const sockaddr*>(&addr), 0), 0);
    EXPECT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(h), 16, on_new_connection), 0);
    sockaddr_storage bound{};
    int len = sizeof bound;
    uv_tcp_getsockname(h, reinterpret_cast<sockaddr*>(&bound), &len);
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    A().LAN1_PORT = port;
    B().LAN1_PORT = port;
    return port;
  }

  // Both gateways: A connects from 127.0.0.2 to B's listener through the gateway's own connect
  // completion.
  void link_gateways() {
    const int port = listen_b();
    uv_tcp_t* h = new_handle<uv_tcp_t>();
    uv_tcp_init(&loop_, h);
    sockaddr_in from{};
    uv_ip4_addr(kClientAddr, 0, &from);
    ASSERT_EQ(uv_tcp_bind(h, reinterpret_cast<const sockaddr*>(&from), 0), 0);
    sockaddr_in to{};
    uv_ip4_addr(kServerAddr, port, &to);
    auto req = std::make_unique<ConnectRequest>();
    std::snprintf(req->proxy_ip, sizeof req->proxy_ip, "%s", kServerAddr);
    req->port = port;
    ASSERT_EQ(uv_tcp_connect(&req->req, h, reinterpret_cast<const sockaddr*>(&to), on_client_connected), 0);
    req.release();  // on_client_connected releases it
    ASSERT_TRUE(run_until([&] { return A().link != nullptr && B().link != nullptr; }));
    // The first rekey ticks are minutes away; tests call the tick themselves.
    uv_timer_stop(&A().rekey_timer);
    uv_timer_stop(&B().rekey_timer);
  }

  // Gateway B alone, its other end a scripted peer connecting from 127.0.0.2.
  Peer& link_peer_to_b() {
    const int port = listen_b();
    peers_.push_back(std::make_unique<Peer>());
    Peer& p = *peers_.back();
    uv_tcp_init(&loop_, &p.tcp);
    p.tcp.data = &p;
    owned_.insert(reinterpret_cast<uv_handle_t*>(&p.tcp));
    sockaddr_in from{};
    uv_ip4_addr(kClientAddr, 0, &from);
    EXPECT_EQ(uv_tcp_bind(&p.tcp, reinterpret_cast<const sockaddr*>(&from), 0), 0);
    sockaddr_in to{};
    uv_ip4_addr(kServerAddr, port, &to);
    p.connect.data = &p;
    uv_tcp_connect(&p.connect, &p.tcp, reinterpret_cast<const sockaddr*>(&to), [](uv_connect_t* req, int status) {
      auto* peer = static_cast<Peer*>(req->data);
      peer->connect_status = status;
      if (status == 0) uv_read_start(req->handle, peer_alloc, peer_read);
    });
    EXPECT_TRUE(run_until([&] { return p.connect_status == 0 && B().link != nullptr; }));
    uv_timer_stop(&B().rekey_timer);
    return p;
  }

  void send(Peer& p, const std::string& frame) {
    uv_buf_t buf = uv_buf_init(const_cast<char*>(frame.data()), static_cast<unsigned>(frame.size()));
    ASSERT_EQ(uv_try_write(reinterpret_cast<uv_stream_t*>(&p.tcp), &buf, 1), static_cast<int>(frame.size()));
  }

  // A key-management frame as gateway A would send it: A's sending chain of the layer turned by
  // one block and written back.
  std::string a_message(const LayerRules& layer, const std::string& plaintext) {
    RatchetCPP state = read_state(store(kA), layer.get, L, D);
    RatchetCPP next;
    EXPECT_TRUE(advance_sending(state, next));
    Frame f;
    {
      MessageKey key(next);
      EXPECT_TRUE(build_frame(layer.prefix, next.validationCode, key,
                              reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), f));
    }
    call([&] { layer.save(store(kA), next, L, D); });
    return std::string(reinterpret_cast<char*>(f.bytes.get()), f.length);
  }

  // Opens a message (body without prefix) as gateway A: verifies its token with A's receiving
  // state of the layer (layer 0 from A's receive cache) and returns the plaintext, or "" when the
  // token does not verify.
  std::string a_opens(int layer, const std::string& body) {
    RatchetCPP state;
    if (layer == 0) {
      std::string sealed;
      EXPECT_TRUE(cache_read(mbr[0], D + L, sealed));
      EXPECT_TRUE(unwrap_state(sealed, state));
    } else {
      state = read_state(store(kA), layer == 1 ? get_ratc_from_db_layer1 : get_ratc_from_db_layer2, D, L);
    }
    state.getsymKey = true;
    RatchetCPP next = CPPKestrune::VerifyAndUpdateBlock(state, body.substr(0, kTokenSize));
    if (!next.isValid) return "";
    MessageKey key(next);
    const std::string sealed = body.substr(kTokenSize + kNonceSize);
    std::string plain(sealed.size(), '\0');
    const auto* nonce = reinterpret_cast<const uint8_t*>(body.data() + kTokenSize);
    int64_t n = decryptWithChaCha20Poly1305(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(), nonce,
                                            key.data(), reinterpret_cast<uint8_t*>(plain.data()));
    EXPECT_GE(n, 0);
    plain.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (layer == 0) {
      cache_write(mbr[0], D + L, wrap_state(next));
    } else {
      call([&] { (layer == 1 ? save_ratc_to_db_layer1 : save_ratc_to_db_layer2)(store(kA), next, D, L); });
    }
    return plain;
  }

  RatchetCPP row(std::size_t who, int layer, const std::string& src, const std::string& dst) {
    auto get = layer == 0 ? get_ratc_from_db : layer == 1 ? get_ratc_from_db_layer1 : get_ratc_from_db_layer2;
    return read_state(store(who), get, src, dst);
  }

  RatchetCPP cached(RatchetCache& cache, const std::string& key) {
    std::string sealed;
    RatchetCPP s;
    EXPECT_TRUE(cache_read(cache, key, sealed));
    EXPECT_TRUE(unwrap_state(sealed, s));
    return s;
  }

  static bool timer_active(uv_timer_t& t) { return uv_is_active(reinterpret_cast<uv_handle_t*>(&t)) != 0; }

  uv_loop_t loop_{};
  uv_timer_t watchdog_{};
  std::vector<std::unique_ptr<Peer>> peers_;
  std::set<uv_handle_t*> owned_;
  std::string out_;
  std::string err_;
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

// ---------------------------------------------------------------------------------------------
// The tick's decision.

TEST(TickDecision, TurnsInsideTheWindowAndResetsFromEightHoursOn) {
  const uint64_t t0 = 1000;
  struct Case {
    const char* name;
    bool link, busy, healthy, waiting;
    uint64_t elapsed;
    TickAction expected;
  } cases[] = {
      {"turn at the last millisecond of the window", true, false, true, false, 28799999, TickAction::Turn},
      {"reset at eight hours", true, false, true, false, 28800000, TickAction::Layer1Reset},
      {"turn right after set-up", true, false, true, false, 0, TickAction::Turn},
      {"nothing without a link", false, false, true, false, 28800000, TickAction::Nothing},
      {"nothing while a reply is busy, even past eight hours", true, true, true, false, 40000000, TickAction::Nothing},
      {"nothing while busy in the window", true, true, true, false, 10, TickAction::Nothing},
      {"no turn while waiting", true, false, true, true, 28799999, TickAction::Nothing},
      {"no turn while unhealthy", true, false, false, false, 5, TickAction::Nothing},
      {"reset while waiting past eight hours", true, false, true, true, 28800000, TickAction::Layer1Reset},
      {"reset while unhealthy past eight hours", true, false, false, false, 28800001, TickAction::Layer1Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_tick({c.link, c.busy, c.healthy, c.waiting, t0 + c.elapsed, t0}), c.expected);
  }
  // A mark ahead of the clock counts as no time passed.
  EXPECT_EQ(decide_tick({true, false, true, false, 10, 20}), TickAction::Turn);
}

// ---------------------------------------------------------------------------------------------
// One gateway and a scripted peer: frames byte for byte.

TEST_F(KeysTest, TickTurnsWithAFiftyEightByteFrameThenAsksForALayerOneResetAtEightHours) {
  Peer& peer = link_peer_to_b();
  rekey_clock_source = fake_clock;
  const uint64_t mark = 5000;
  B().last_layer1_reset_ms = mark;

  // Two ticks inside the window: two turn frames whose tokens A verifies in order, so B's send
  // cache advanced after each; the plaintext is "turn_ratc_f"; the mark does not move.
  fake_now = mark + 28799999;
  for (int i = 0; i < 2; ++i) call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
  ASSERT_TRUE(run_until([&] { return frames_of(peer.received).size() == 2; }));
  std::vector<std::string> f = frames_of(peer.received);
  for (const std::string& body : f) {
    EXPECT_EQ(body.size() + kHeaderSize, 58u);
    EXPECT_EQ(a_opens(0, body), "turn_ratc_f");
  }
  EXPECT_EQ(B().last_layer1_reset_ms, mark);
  const std::string out_file = D + "_" + L + "_Outgoing_Data";
  std::ifstream audit(out_file);
  std::stringstream audit_text;
  audit_text << audit.rdbuf();
  EXPECT_EQ(occurrences(audit_text.str(), "-block_end: "), 2u) << "one audit record per turn";

  // Busy, waiting or unhealthy inside the window: nothing is sent and the mark stays.
  for (auto flag : {&GatewayConfig::layer1_reply_busy, &GatewayConfig::waiting}) {
    B().*flag = true;
    call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
    B().*flag = false;
  }
  B().healthy = false;
  call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
  B().healthy = true;
  // Busy past eight hours: still nothing, and the mark stays.
  fake_now = mark + 28800000;
  B().layer1_reply_busy = true;
  call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
  B().layer1_reply_busy = false;
  settle();
  EXPECT_EQ(frames_of(peer.received).size(), 2u);
  EXPECT_EQ(B().last_layer1_reset_ms, mark);

  // At eight hours, while waiting and unhealthy: a layer-1 request (93-byte frame) and the mark
  // moves to now; the next tick is inside the new window again and turns.
  B().waiting = true;
  B().healthy = false;
  call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
  EXPECT_EQ(B().last_layer1_reset_ms, fake_now);
  B().waiting = false;
  B().healthy = true;
  call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
  ASSERT_TRUE(run_until([&] { return frames_of(peer.received).size() == 4; }));
  f = frames_of(peer.received);
  EXPECT_EQ(f[2].size() + kHeaderSize, 93u);
  EXPECT_EQ(f[2].substr(0, 9), "vos_token");
  EXPECT_EQ(f[3].size() + kHeaderSize, 58u);
  EXPECT_EQ(a_opens(0, f[3]), "turn_ratc_f");

  // No link: the tick says so and does nothing else.
  uv_tcp_t* link = B().link;
  B().link = nullptr;
  call([&] { check_traffic_and_send_key_callback(&B().rekey_timer); });
  B().link = link;
  EXPECT_TRUE(contains(out_, "LAN1 TCP is NULL, aborting re-key\n"));
}

TEST_F(KeysTest, TurnWithoutAChainCountsAgainstTheLocalTargetAndSendsNothing) {
  Peer& peer = link_peer_to_b();
  cache_write(mbs[1], D + L, wrap_state(RatchetCPP{}));
  call([&] { turn_ratchet(nullptr, nullptr, &B()); });
  mbs[1].map.erase(D + L);
  call([&] { turn_ratchet(nullptr, nullptr, &B()); });
  settle();
  EXPECT_EQ(peer.received, "");
  EXPECT_TRUE(contains(err_, "Source does not have registered blockchain, aborting...\n"));
  EXPECT_TRUE(contains(err_, "Key not found in map\n"));
  EXPECT_EQ(ipAttempts[D], 1);
}

TEST_F(KeysTest, RequestsAreGatedByTheirPendingAndBusyFlags) {
  Peer& peer = link_peer_to_b();
  auto frames = [&] { return frames_of(peer.received); };

  // Layer 1: two requests in quick succession send one 93-byte message; the pending flag is set
  // and its 5000 ms timer runs; the key pair is stored under (DEST_IP, LOCAL_IP).
  call([&] {
    generate_and_send_key(nullptr, nullptr, nullptr, &B());
    generate_and_send_key(nullptr, nullptr, nullptr, &B());
  });
  ASSERT_TRUE(run_until([&] { return frames().size() == 1; }));
  settle();
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames()[0].size() + kHeaderSize, 93u);
  EXPECT_EQ(frames()[0].substr(0, 9), "vos_token");
  EXPECT_TRUE(B().layer1_request_pending);
  EXPECT_TRUE(timer_active(B().layer1_reset_timer));
  EXPECT_LE(uv_timer_get_due_in(&B().layer1_reset_timer), 5000u);
  // The request opens at A to "nratc" and the public key that was stored.
  std::string plain = a_opens(1, frames()[0].substr(9));
  ASSERT_EQ(plain.size(), 37u);
  EXPECT_EQ(plain.substr(0, 5), "nratc");
  {
    auto keys = get_rsa_keys_from_db(store(kB), L, D);
    EXPECT_EQ(std::string(keys.first.begin(), keys.first.end()), plain.substr(5));
    EXPECT_EQ(keys.second.size(), 32u);
  }

  // The timeout clears the flag (B is not waiting, so nothing is asked again); the next request
  // goes out with a new key pair.
  call([&] { vos_time_out(&B().layer1_reset_timer); });
  EXPECT_FALSE(B().layer1_request_pending);
  EXPECT_FALSE(timer_active(B().layer1_reset_timer));
  settle();
  EXPECT_EQ(frames().size(), 1u);

  // A pending flag without its timer (left by a link that closed) does not block the tunnel.
  B().layer1_request_pending = true;
  call([&] { generate_and_send_key(nullptr, nullptr, nullptr, &B()); });
  ASSERT_TRUE(run_until([&] { return frames().size() == 2; }));
  EXPECT_NE(a_opens(1, frames()[1].substr(9)).substr(5), plain.substr(5)) << "a new key pair";
  call([&] { vos_time_out(&B().layer1_reset_timer); });

  // Busy answering the other gateway: neither a request nor a connection test is sent.
  B().layer1_reply_busy = true;
  call([&] {
    generate_and_send_key(nullptr, nullptr, nullptr, &B());
    connection_check(nullptr, nullptr, nullptr, &B());
  });
  B().layer1_reply_busy = false;
  settle();
  EXPECT_EQ(frames().size(), 2u);

  // Layer 2: refused while one is pending; a layer-1 request is refused while it is pending.
  call([&] {
    generate_and_send_key_lrp(nullptr, nullptr, nullptr, kB);
    generate_and_send_key_lrp(nullptr, nullptr, nullptr, kB);
    generate_and_send_key(nullptr, nullptr, nullptr, &B());
  });
  ASSERT_TRUE(run_until([&] { return frames().size() == 3; }));
  settle();
  ASSERT_EQ(frames().size(), 3u);
  EXPECT_EQ(frames()[2].size() + kHeaderSize, 93u);
  EXPECT_EQ(frames()[2].substr(0, 9), "lrp_token");
  EXPECT_EQ(a_opens(2, frames()[2].substr(9)).substr(0, 5), "nratc");
  EXPECT_TRUE(B().layer2_request_pending);
  EXPECT_FALSE(B().layer1_request_pending);
  EXPECT_TRUE(timer_active(B().layer2_reset_timer));
  call([&] { lrp_time_out(&B().layer2_reset_timer); });
  EXPECT_FALSE(B().layer2_request_pending);

  // The connection test: a 61-byte frame whose plaintext is "ccont".
  call([&] { connection_check(nullptr, nullptr, nullptr, &B()); });
  ASSERT_TRUE(run_until([&] { return frames().size() == 4; }));
  EXPECT_EQ(frames()[3].size() + kHeaderSize, 61u);
  EXPECT_EQ(a_opens(1, frames()[3].substr(9)), "ccont");

  // Link down: the request says so, clears its flag and leaves the stored chain as it was.
  const RatchetCPP before = row(kB, 1, D, L);
  uv_tcp_t* link = B().link;
  B().link = nullptr;
  call([&] { generate_and_send_key(nullptr, nullptr, nullptr, &B()); });
  B().link = link;
  EXPECT_TRUE(contains(err_, "TCP handle is NULL.\n"));
  EXPECT_FALSE(B().layer1_request_pending);
  EXPECT_EQ(row(kB, 1, D, L).Serialize(), before.Serialize());
}

TEST_F(KeysTest, AnsweringARequestSendsA155ByteReplyAndInstallsTheNewChain) {
  Peer& peer = link_peer_to_b();
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  send(peer, a_message(kLayer1, "nratc" + std::string(reinterpret_cast<char*>(pk), sizeof pk)));
  ASSERT_TRUE(run_until([&] { return frames_of(peer.received).size() == 1; }));
  const std::string body = frames_of(peer.received)[0];
  EXPECT_EQ(body.size(), 155u) << "9 + 16 + 12 + 5 + 49 + 48 + 16";
  EXPECT_EQ(body.substr(0, 9), "vos_token");
  const std::string plain = a_opens(1, body.substr(9));
  ASSERT_EQ(plain.substr(0, 5), "rratc");
  std::string code(plain.size() - 5 - crypto_box_SEALBYTES, '\0');
  ASSERT_EQ(crypto_box_seal_open(reinterpret_cast<unsigned char*>(code.data()),
                                 reinterpret_cast<const unsigned char*>(plain.data() + 5), plain.size() - 5, pk, sk),
            0);
  EXPECT_EQ(code.size(), 49u);
  // The send cache, the ratchets row and the ratchets_layer1 row of (LOCAL_IP, DEST_IP) all hold
  // the creating end of the chain whose code was sent; layer 2 is untouched.
  RatchetCPP accepting = CPPKestrune::AddChain(code);
  accepting.isValid = true;
  expect_same_chain(cached(mbs[1], D + L), accepting, "send cache");
  expect_same_chain(row(kB, 0, D, L), accepting, "ratchets");
  expect_same_chain(row(kB, 1, D, L), accepting, "ratchets_layer1");
  EXPECT_NE(row(kB, 2, D, L).handshakeKey, cached(mbs[1], D + L).handshakeKey);
  EXPECT_FALSE(B().waiting);
  EXPECT_FALSE(B().layer1_reply_busy);
  sodium_memzero(sk, sizeof sk);

  // A request whose plaintext is one byte short of a public key leaves `waiting` set.
  send(peer, a_message(kLayer1, "nratc" + std::string(31, 'k')));
  settle();
  EXPECT_TRUE(contains(out_, "Error: Data packet does not contain a complete public key.\n"));
  EXPECT_TRUE(B().waiting);
  EXPECT_FALSE(B().layer1_reply_busy);
  EXPECT_EQ(frames_of(peer.received).size(), 1u);
}

TEST_F(KeysTest, RefusedMessagesAreCountedAndOnlyALayerOneFailureAsksForLayerTwo) {
  Peer& peer = link_peer_to_b();
  const std::string in_audit = L + "_" + D + "_Incoming_Data";
  auto audit_records = [&] {
    std::ifstream in(in_audit);
    std::stringstream s;
    s << in.rdbuf();
    return occurrences(s.str(), "-block_end: ");
  };
  auto with_body = [](const char* prefix, const std::string& body) {
    std::string f(kHeaderSize, '\0');
    put_frame_header(reinterpret_cast<uint8_t*>(f.data()), 9 + body.size());
    return f + prefix + body;
  };
  // Table: what the peer sends, what B prints, how many failures it counts.
  struct Case {
    const char* name;
    std::function<std::string()> frame;
    const char* printed;
    int counted;
    std::size_t audited;
  } cases[] = {
      {"16-byte vos body", [&] { return with_body("vos_token", std::string(16, 'A')); },
       "Data packet from LAN1 with 'vos_token' is too small to contain a token. Blocking...\n", 1, 0},
      {"16-byte lrp body", [&] { return with_body("lrp_token", std::string(16, 'A')); },
       "Data packet from LAN1 with 'lrp_token' is too small to contain a token. Blocking...\n", 1, 0},
      {"token starting with a zero byte", [&] { return with_body("vos_token", std::string(1, '\0') + std::string(40, 'A')); },
       "Error: No token in 'vos_token' message. Operation was aborted.\n", 1, 0},
      {"verified token, body without a complete nonce",
       [&] { return a_message(kLayer1, "conok").substr(0, kHeaderSize + 9 + 20); }, "", 1, 0},
      {"vos plaintext of 4 bytes", [&] { return a_message(kLayer1, "blis"); }, "", 1, 1},
      {"vos plaintext of an unknown command", [&] { return a_message(kLayer1, "hello"); }, "", 1, 1},
      {"vos blist with more bytes", [&] { return a_message(kLayer1, "blist and more"); }, "Check blacklist\n", 0, 1},
      {"vos confi", [&] { return a_message(kLayer1, "confi"); }, "Update config\n", 0, 1},
      {"lrp plaintext of 5 bytes", [&] { return a_message(kLayer2, "rratc"); }, "", 1, 1},
      {"lrp ccont", [&] { return a_message(kLayer2, "ccont!"); }, "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header and prefix of a cut frame announce the full length: fix the length field.
    std::string f = c.frame();
    put_frame_header(reinterpret_cast<uint8_t*>(f.data()), f.size() - kHeaderSize);
    ipAttempts.clear();
    out_.clear();
    const std::size_t records = audit_records();
    send(peer, f);
    settle();
    if (*c.printed) {
      EXPECT_TRUE(contains(out_, c.printed)) << out_;
    }
    EXPECT_EQ(ipAttempts[kClientAddr], c.counted);
    EXPECT_EQ(audit_records() - records, c.audited);
  }
  EXPECT_EQ(peer.received, "") << "none of these is answered";

  // A vos_token message whose token does not verify: printed, counted, `waiting` set, the stored
  // receiving chain kept, and a layer-2 request goes out.
  const std::string layer1_before = row(kB, 1, L, D).Serialize();
  std::string wrong = a_message(kLayer1, "ccont");
  wrong.replace(kHeaderSize + 9, kTokenSize, kTokenSize, 'Z');
  ipAttempts.clear();
  send(peer, wrong);
  ASSERT_TRUE(run_until([&] { return frames_of(peer.received).size() == 1; }));
  EXPECT_TRUE(contains(out_, "Error: Incorrect configuration token from: 10.10.1.2.\n"));
  EXPECT_TRUE(B().waiting);
  EXPECT_EQ(ipAttempts[kClientAddr], 1);
  EXPECT_EQ(row(kB, 1, L, D).Serialize(), layer1_before);
  EXPECT_EQ(frames_of(peer.received)[0].substr(0, 9), "lrp_token");
  EXPECT_TRUE(B().layer2_request_pending);

  // An lrp_token message whose token does not verify: printed, counted, no further request.
  // (Cleared first: a tunnel still waiting when its request times out asks again.)
  B().waiting = false;
  call([&] { lrp_time_out(&B().layer2_reset_timer); });
  std::string wrong2 = a_message(kLayer2, "nratc" + std::string(32, 'k'));
  wrong2.replace(kHeaderSize + 9, kTokenSize, kTokenSize, 'Z');
  send(peer, wrong2);
  settle();
  EXPECT_TRUE(contains(out_, "Error: Incorrect reset token from: 10.10.1.2.\n"));
  EXPECT_TRUE(B().waiting);
  EXPECT_EQ(ipAttempts[kClientAddr], 2);
  EXPECT_EQ(frames_of(peer.received).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Two gateways against each other.

TEST_F(KeysTest, ConnectionTestConfirmsOnTheTestingSideOnly) {
  link_gateways();
  call([&] { connection_check(nullptr, nullptr, nullptr, &A()); });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Connection to: "); }));
  settle();
  EXPECT_EQ(occurrences(out_, "Connection to: 10.10.2.2 ok\n"), 1u);
  EXPECT_EQ(occurrences(out_, "Connection to: "), 1u);
  // Both layer-1 chains advanced in step: a second test works as well.
  out_.clear();
  call([&] { connection_check(nullptr, nullptr, nullptr, &B()); });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Connection to: 10.10.1.2 ok\n"); }));
  EXPECT_TRUE(ipAttempts.empty());
}

TEST_F(KeysTest, LayerOneResetLeavesTheSameNewChainAtBothEndsOfTheDirection) {
  link_gateways();
  const RatchetCPP old_receive = row(kA, 1, D, L);
  call([&] { generate_and_send_key(nullptr, nullptr, nullptr, &A()); });
  ASSERT_TRUE(run_until([&] { return !A().layer1_request_pending; }));
  settle();
  // Asker's receiving rows (DEST_IP, LOCAL_IP) and cache; answerer's sending rows and cache.
  expect_same_chain(row(kA, 0, D, L), row(kB, 0, D, L), "ratchets");
  expect_same_chain(row(kA, 1, D, L), row(kB, 1, D, L), "ratchets_layer1");
  expect_same_chain(cached(mbr[0], D + L), cached(mbs[1], D + L), "caches");
  EXPECT_NE(row(kA, 1, D, L).messageKey, old_receive.messageKey);
  EXPECT_THROW(get_rsa_keys_from_db(store(kA), D, L), std::runtime_error) << "the key pair is deleted";
  EXPECT_FALSE(timer_active(A().layer1_reset_timer));
  // Traffic goes on: turns both ways verify, and a connection test passes.
  call([&] {
    turn_ratchet(nullptr, nullptr, &B());
    turn_ratchet(nullptr, nullptr, &A());
    connection_check(nullptr, nullptr, nullptr, &A());
  });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Connection to: 10.10.2.2 ok\n"); }));
  settle();
  EXPECT_FALSE(contains(out_, "Incorrect"));
  EXPECT_EQ(ipAttempts[kServerAddr], 0);
}

TEST_F(KeysTest, LayerTwoResetRepairsABrokenLayerOneChain) {
  link_gateways();
  // A's layer-1 receiving chain is replaced by a chain of no one: B's next layer-1 message does not
  // verify at A, which asks B for a layer-2 reset of that direction.
  RatchetCPP stranger = CPPKestrune::CreateChain();
  stranger.isValid = true;
  call([&] { save_ratc_to_db_layer1(store(kA), stranger, D, L); });
  call([&] { connection_check(nullptr, nullptr, nullptr, &B()); });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Error: Incorrect configuration token from: 10.10.2.2.\n"); }));
  ASSERT_TRUE(run_until([&] { return !A().layer2_request_pending && !A().waiting; }));
  settle();
  for (int layer = 0; layer < 3; ++layer)
    expect_same_chain(row(kA, layer, D, L), row(kB, layer, D, L), "layer " + std::to_string(layer));
  expect_same_chain(cached(mbr[0], D + L), cached(mbs[1], D + L), "caches");
  EXPECT_EQ(ipAttempts[kServerAddr], 0) << "the completed reset clears the count";
  EXPECT_TRUE(blacklistedIps.empty());
  out_.clear();
  call([&] {
    connection_check(nullptr, nullptr, nullptr, &B());
    turn_ratchet(nullptr, nullptr, &B());
  });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Connection to: 10.10.1.2 ok\n"); }));
  settle();
  EXPECT_FALSE(contains(out_, "Incorrect"));
}

// A gateway killed without a clean stop comes back with the layer-0 states of its last stop: its
// sending chain is behind the other side's receiving chain and its receiving chain behind the
// other side's sending chain. Both ends find the other's tokens refused and ask at once.
TEST_F(KeysTest, StaleLayerZeroStatesOnOneSideConvergeThroughLayerOneResets) {
  link_gateways();
  const std::string stale_send = mbs[0].map.at(L + D);
  const std::string stale_recv = mbr[0].map.at(D + L);
  for (int i = 0; i < 3; ++i)
    call([&] {
      turn_ratchet(nullptr, nullptr, &A());
      turn_ratchet(nullptr, nullptr, &B());
    });
  settle();
  EXPECT_FALSE(contains(out_, "Incorrect"));
  mbs[0].map[L + D] = stale_send;
  mbr[0].map[D + L] = stale_recv;

  call([&] {
    turn_ratchet(nullptr, nullptr, &A());
    turn_ratchet(nullptr, nullptr, &B());
  });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Error: Incorrect token from: 10.10.1.2.\n") &&
                                     contains(out_, "Error: Incorrect token from: 10.10.2.2.\n"); }));
  ASSERT_TRUE(run_until([&] {
    return !A().waiting && !B().waiting && !A().layer1_request_pending && !B().layer1_request_pending;
  }));
  settle();
  expect_same_chain(cached(mbr[0], D + L), cached(mbs[1], D + L), "B to A");
  expect_same_chain(cached(mbs[0], L + D), cached(mbr[1], L + D), "A to B");
  out_.clear();
  for (int i = 0; i < 3; ++i)
    call([&] {
      turn_ratchet(nullptr, nullptr, &A());
      turn_ratchet(nullptr, nullptr, &B());
    });
  settle();
  EXPECT_FALSE(contains(out_, "Incorrect"));
  EXPECT_TRUE(blacklistedIps.empty());
  EXPECT_EQ(ipAttempts[kServerAddr], 0);
  EXPECT_EQ(ipAttempts[kClientAddr], 0);
}

// The request of a waiting tunnel is refused by the other side, whose layer-1 receiving chain is
// broken; that side repairs its own direction with a layer-2 reset, and the waiting tunnel, which
// drops every data message, asks again when its reply time runs out.
TEST_F(KeysTest, AWaitingTunnelAsksAgainWhenItsRequestWasRefused) {
  link_gateways();
  RatchetCPP stranger = CPPKestrune::CreateChain();
  stranger.isValid = true;
  call([&] { save_ratc_to_db_layer1(store(kB), stranger, L, D); });  // B's layer-1 receiving chain
  RatchetCPP behind = cached(mbr[0], D + L);
  call([&] { turn_ratchet(nullptr, nullptr, &B()); });
  settle();
  cache_write(mbr[0], D + L, wrap_state(behind));  // A's layer-0 receiving chain falls behind
  call([&] { turn_ratchet(nullptr, nullptr, &B()); });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Error: Incorrect token from: 10.10.2.2.\n"); }));
  ASSERT_TRUE(run_until([&] { return contains(out_, "Error: Incorrect configuration token from: 10.10.1.2.\n"); }));
  ASSERT_TRUE(run_until([&] { return !B().layer2_request_pending && !B().waiting; }));
  settle();
  // A's own request got no reply; answering B's layer-2 request cleared A's `waiting`, so B's next
  // message is refused again and sets it, while the pending request keeps A from asking.
  ASSERT_TRUE(A().layer1_request_pending);
  out_.clear();
  call([&] { turn_ratchet(nullptr, nullptr, &B()); });
  ASSERT_TRUE(run_until([&] { return contains(out_, "Error: Incorrect token from: 10.10.2.2.\n"); }));
  settle();
  EXPECT_TRUE(A().waiting);
  EXPECT_TRUE(A().layer1_request_pending);
  call([&] { vos_time_out(&A().layer1_reset_timer); });  // 5000 ms after the request
  ASSERT_TRUE(run_until([&] { return !A().waiting && !A().layer1_request_pending; }));
  settle();
  for (int layer = 0; layer < 2; ++layer)
    expect_same_chain(row(kA, layer, D, L), row(kB, layer, D, L), "B to A, layer " + std::to_string(layer));
  for (int layer = 0; layer < 3; ++layer)
    expect_same_chain(row(kB, layer, L, D), row(kA, layer, L, D), "A to B, layer " + std::to_string(layer));
  out_.clear();
  call([&] {
    turn_ratchet(nullptr, nullptr, &A());
    turn_ratchet(nullptr, nullptr, &B());
    connection_check(nullptr, nullptr, nullptr, &A());
    connection_check(nullptr, nullptr, nullptr, &B());
  });
  ASSERT_TRUE(run_until([&] { return occurrences(out_, "Connection to: ") == 2; }));
  EXPECT_FALSE(contains(out_, "Incorrect"));
  EXPECT_TRUE(blacklistedIps.empty());
}

}  // namespace
