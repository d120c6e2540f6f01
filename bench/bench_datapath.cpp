// Per-packet work of the data path on one side, with the TUN device and the link replaced by
// in-memory stand-ins:
//
//   BM_SendPacket     one packet written into the TUN stand-in (a packet socketpair), then the
//                     TUN poll callback: read, classify, send task (cache round with AddBlock,
//                     seal, audit append, frame build) and the frame written on the link (a
//                     loopback TCP connection whose far end is drained); the write completion
//                     runs in the same iteration.
//   BM_ReceivePacket  one data-message body handed to handle_on_read: receive task (cache round
//                     with VerifyAndUpdateBlock, audit append, open, readdress, checksums) and the
//                     packet written into the TUN stand-in, whose far end is drained.
//
// Both run for 64-byte and 1400-byte IPv4/UDP packets; the time per iteration is the time per
// packet. The sending and the receiving tunnel live in the same process as two records (store
// indexes 0 and 1, so their caches differ), holding the two ends of one chain made by CreateChain
// and AddChain. The audit files are real files in a temporary working directory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cipher/kestrune.h"
#include "cipher/layer1.h"
#include "console/console_state.h"
#include "console/gateway_config.h"
#include "guard/audit.h"
#include "link/connection.h"
#include "link/gateway.h"
#include "link/wire.h"
#include "store/ratchet.h"
#include "tunnel/host_config.h"
#include "tunnel/inbound.h"
#include "tunnel/outbound.h"
#include "tunnel/queues.h"

namespace {

constexpr const char* kLocal = "10.10.1.2";
constexpr const char* kDest = "10.10.2.2";

void fail(const char* what) {
  std::perror(what);
  std::abort();
}

int nonblocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  return fd;
}

GatewayConfig tunnel(const char* local, const char* dest, int db, uv_tcp_t* link) {
  GatewayConfig c = GatewayConfig::zeroed();
  std::strcpy(c.PROXY_IP, "127.0.0.1");
  std::strcpy(c.LOCAL_IP, local);
  std::strcpy(c.DEST_IP, dest);
  c.LAN1_PORT = 7000;
  c.DB = db;
  c.link = link;
  c.healthy = true;
  c.started = true;
  return c;
}

// An IPv4/UDP packet of `size` bytes from `src` to `dst`.
std::vector<uint8_t> udp_packet(std::size_t size, const char* src, const char* dst) {
  std::vector<uint8_t> p(size);
  for (std::size_t i = 28; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  p[20] = 0x30;
  p[22] = 0x23;
  p[24] = static_cast<uint8_t>((size - 20) >> 8);
  p[25] = static_cast<uint8_t>(size - 20);
  return p;
}

// The process-wide setup, made once: working directory with the four audit files, the TUN
// stand-in, the loopback link, the two tunnel records and a fresh layer-1 key.
struct Harness {
  std::filesystem::path dir;
  std::filesystem::path old_dir;
  uv_loop_t* loop = uv_default_loop();
  uv_tcp_t* link = nullptr;
  int tun[2] = {-1, -1};  // tun[0] is the gateway's descriptor, tun[1] the host's side
  int peer = -1;          // far end of the link
  uv_poll_t poll{};
  std::vector<uint8_t> sink = std::vector<uint8_t>(1 << 20);

  Harness() {
    if (sodium_init() < 0) fail("sodium_init");
    allow_print = false;
    old_dir = std::filesystem::current_path();
    char templ[] = "/tmp/vek-bench-datapath-XXXXXX";
    if (!mkdtemp(templ)) fail("mkdtemp");
    dir = templ;
    std::filesystem::current_path(dir);
    for (const char* name : {"10.10.1.2_10.10.2.2_Outgoing_Data", "10.10.1.2_10.10.2.2_Incoming_Data",
                             "10.10.2.2_10.10.1.2_Outgoing_Data", "10.10.2.2_10.10.1.2_Incoming_Data"})
      close(open(name, O_CREAT | O_WRONLY, 0644));

    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tun) != 0) fail("socketpair");
    nonblocking(tun[0]);
    nonblocking(tun[1]);
    int big = 4 << 20;
    setsockopt(tun[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(tun[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    tun_fd = tun[0];
    poll.data = reinterpret_cast<void*>(static_cast<intptr_t>(tun[0]));

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      fail("listen");
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    peer = nonblocking(accept(listener, nullptr, nullptr));
    close(listener);
    link = new_handle<uv_tcp_t>();
    uv_tcp_init(loop, link);
    if (uv_tcp_open(link, client) != 0) fail("uv_tcp_open");
    uv_tcp_nodelay(link, 1);

    layer1Key.assign(32, '\0');
    randombytes_buf(layer1Key.data(), layer1Key.size());
    // The list fills the slot at gatewayCount, so the count moves on after each record.
    gatewayConfigs.push_back(tunnel(kLocal, kDest, 0, link));  // sends L -> D
    gatewayCount = 1;
    gatewayConfigs.push_back(tunnel(kDest, kLocal, 1, nullptr));  // receives L -> D
    gatewayCount = 2;
    new_chain();
  }

  ~Harness() {
    gatewayCount = 0;
    gatewayConfigs.clear();
    uv_close(reinterpret_cast<uv_handle_t*>(link), on_close);
    uv_run(loop, UV_RUN_DEFAULT);
    close(peer);
    close(tun[0]);
    close(tun[1]);
    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(dir);
  }

  // Installs the two ends of a fresh chain: the creating end as the sender's send state, the
  // accepting end as the receiver's receive state (both caches' key is L followed by D).
  void new_chain() {
    RatchetCPP s = CPPKestrune::CreateChain();
    s.isValid = true;
    RatchetCPP r = CPPKestrune::AddChain(s.recipientCode);
    r.isValid = true;
    cache_write(mbs[0], std::string(kLocal) + kDest, wrap_state(s));
    cache_write(mbr[1], std::string(kLocal) + kDest, wrap_state(r));
  }

  // One packet through the send path: into the TUN stand-in, out as a frame on the link.
  void send(const std::vector<uint8_t>& packet) {
    if (::write(tun[1], packet.data(), packet.size()) < 0) fail("write tun");
    on_tun_read(&poll, 0, UV_READABLE);
    uv_run(loop, UV_RUN_NOWAIT);  // write completions
  }

  // Everything the link carried since the last call.
  std::size_t drain_link(std::vector<uint8_t>* keep) {
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n <= 0) return total;
      if (keep) keep->insert(keep->end(), sink.data(), sink.data() + n);
      total += static_cast<std::size_t>(n);
    }
  }

  std::size_t drain_tun() {
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = recv(tun[1], sink.data(), sink.size(), MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

void BM_SendPacket(benchmark::State& state) {
  Harness& h = harness();
  h.new_chain();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> packet = udp_packet(size, kLocal, kDest);
  std::size_t bytes = 0;
  for (auto _ : state) {
    h.send(packet);
    bytes += h.drain_link(nullptr);
  }
  uv_run(h.loop, UV_RUN_NOWAIT);
  bytes += h.drain_link(nullptr);
  if (bytes != state.iterations() * (size + kFrameOverhead)) state.SkipWithError("frames missing on the link");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The layer-1 wrapped state each message unwraps and wraps again: its size is what the two
  // ChaCha20-Poly1305 passes of the cache round cost.
  state.counters["cached_state_bytes"] =
      static_cast<double>(mbs[0].map[std::string(kLocal) + kDest].size());
}
BENCHMARK(BM_SendPacket)->Arg(64)->Arg(1400)->Unit(benchmark::kMicrosecond);

// One packet after 10 ms of sleep, as an idle tunnel carries a ping: the caches (and, on a virtual
// machine, the processor) have gone cold in between. Wall time of the packet alone.
void BM_SendPacketAfterIdle(benchmark::State& state) {
  Harness& h = harness();
  h.new_chain();
  const std::vector<uint8_t> packet = udp_packet(static_cast<std::size_t>(state.range(0)), kLocal, kDest);
  for (auto _ : state) {
    state.PauseTiming();
    h.drain_link(nullptr);
    ::usleep(10000);
    state.ResumeTiming();
    h.send(packet);
  }
  uv_run(h.loop, UV_RUN_NOWAIT);
  h.drain_link(nullptr);
}
BENCHMARK(BM_SendPacketAfterIdle)->Arg(64)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A burst of kBurst packets waiting in the TUN device when the poll fires, as under load: one
// readiness event reads them all, their audit records and frames leave in one write each. Time
// per iteration is per burst; the `per_packet` counter gives the time per packet.
constexpr int kBurst = 64;

void BM_SendBurst(benchmark::State& state) {
  Harness& h = harness();
  h.new_chain();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> packet = udp_packet(size, kLocal, kDest);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i)
      if (::write(h.tun[1], packet.data(), packet.size()) < 0) fail("write tun");
    on_tun_read(&h.poll, 0, UV_READABLE);
    uv_run(h.loop, UV_RUN_NOWAIT);
    bytes += h.drain_link(nullptr);
  }
  uv_run(h.loop, UV_RUN_NOWAIT);
  bytes += h.drain_link(nullptr);
  if (bytes != state.iterations() * kBurst * (size + kFrameOverhead)) state.SkipWithError("frames missing on the link");
  state.counters["per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * kBurst),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendBurst)->Arg(64)->Arg(1400)->Unit(benchmark::kMicrosecond);

// Frames made by the send path, cut into bodies.
std::vector<std::vector<uint8_t>> make_bodies(Harness& h, const std::vector<uint8_t>& packet, std::size_t count) {
  std::vector<uint8_t> stream;
  for (std::size_t i = 0; i < count; ++i) {
    h.send(packet);
    h.drain_link(&stream);
  }
  uv_run(h.loop, UV_RUN_NOWAIT);
  h.drain_link(&stream);
  std::vector<std::vector<uint8_t>> bodies;
  for (std::size_t o = 0; o + kHeaderSize <= stream.size();) {
    const std::size_t len = (static_cast<std::size_t>(stream[o + 1]) << 8) | stream[o + 2];
    bodies.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(o + kHeaderSize),
                        stream.begin() + static_cast<std::ptrdiff_t>(o + kHeaderSize + len));
    o += kHeaderSize + len;
  }
  return bodies;
}

// One body handed to the receive path as the frame reader hands a complete frame.
void hand_over(ClientData& client, const GatewayConfig& config, std::vector<uint8_t>& body) {
  client.buffer = body.data();
  client.expected_length = client.buffer_size = client.received = body.size();
  handle_on_read(&client, config, 1);
}

void BM_ReceivePacket(benchmark::State& state) {
  Harness& h = harness();
  h.new_chain();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> packet = udp_packet(size, kLocal, kDest);
  const GatewayConfig config = gatewayConfigs[1];
  auto client = std::make_unique<ClientData>();
  std::vector<std::vector<uint8_t>> bodies;
  std::size_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (next == bodies.size()) {
      state.PauseTiming();
      bodies = make_bodies(h, packet, 2048);
      next = 0;
      state.ResumeTiming();
    }
    hand_over(*client, config, bodies[next++]);
    bytes += h.drain_tun();
  }
  if (bytes != state.iterations() * size) state.SkipWithError("packets missing on the TUN device");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReceivePacket)->Arg(64)->Arg(1400)->Unit(benchmark::kMicrosecond);

// kBurst bodies from one read of the link, handed over inside one audit batch as the frame reader
// does for a read. Time per iteration is per burst; `per_packet` gives the time per packet.
void BM_ReceiveBurst(benchmark::State& state) {
  Harness& h = harness();
  h.new_chain();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> packet = udp_packet(size, kLocal, kDest);
  const GatewayConfig config = gatewayConfigs[1];
  auto client = std::make_unique<ClientData>();
  std::vector<std::vector<uint8_t>> bodies;
  std::size_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (next + kBurst > bodies.size()) {
      state.PauseTiming();
      bodies = make_bodies(h, packet, 32 * kBurst);
      next = 0;
      state.ResumeTiming();
    }
    {
      AuditBatch audit;
      for (int i = 0; i < kBurst; ++i) hand_over(*client, config, bodies[next++]);
    }
    bytes += h.drain_tun();
  }
  if (bytes != state.iterations() * kBurst * size) state.SkipWithError("packets missing on the TUN device");
  state.counters["per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * kBurst),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceiveBurst)->Arg(64)->Arg(1400)->Unit(benchmark::kMicrosecond);

}  // namespace
