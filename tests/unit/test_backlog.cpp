// A peer that keeps its connection open but stops reading: the sending gateway must not keep every
// packet its hosts send; and how a device that has been quiet is read. Real loopback link, a
// packet socketpair standing in for the TUN device, real audit files, one chain in the caches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cipher/kestrune.h"
#include "console/console_state.h"
#include "console/gateway_config.h"
#include "link/connection.h"
#include "link/gateway.h"
#include "link/wire.h"
#include "store/ratchet.h"
#include "test_util.h"
#include "tunnel/host_config.h"
#include "tunnel/outbound.h"
#include "tunnel/queues.h"

namespace {

constexpr const char* kLocal = "10.10.1.2";
constexpr const char* kDest = "10.10.2.2";
constexpr const char* kOutgoing = "10.10.1.2_10.10.2.2_Outgoing_Data";

std::vector<uint8_t> udp_packet(std::size_t size) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, kLocal, &p[12]);
  inet_pton(AF_INET, kDest, &p[16]);
  return p;
}

std::size_t audit_records() {
  std::ifstream in(kOutgoing);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line))
    if (line.rfind("-block_end: ", 0) == 0) ++n;
  return n;
}

class Backlog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    allow_print = false;
    std::ofstream(kOutgoing).close();

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tun_), 0);
    fcntl(tun_[0], F_SETFL, O_NONBLOCK);
    int big = 8 << 20;
    setsockopt(tun_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(tun_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    poll_.data = reinterpret_cast<void*>(static_cast<intptr_t>(tun_[0]));

    ASSERT_EQ(uv_loop_init(&loop_), 0);
    const auto [client, far] = loopback_connection();
    ASSERT_GE(client, 0);
    peer_ = far;
    ASSERT_EQ(uv_tcp_init(&loop_, &link_), 0);
    ASSERT_EQ(uv_tcp_open(&link_, client), 0);

    layer1Key.assign(32, '\0');
    randombytes_buf(layer1Key.data(), layer1Key.size());
    GatewayConfig c = GatewayConfig::zeroed();
    std::strcpy(c.PROXY_IP, "127.0.0.1");
    std::strcpy(c.LOCAL_IP, kLocal);
    std::strcpy(c.DEST_IP, kDest);
    c.DB = 4;
    c.link = &link_;
    c.healthy = true;
    c.started = true;
    gatewayConfigs.push_back(c);
    gatewayCount = 1;
    RatchetCPP s = CPPKestrune::CreateChain();
    s.isValid = true;
    cache_write(mbs[4], std::string(kLocal) + kDest, wrap_state(s));
  }

  void TearDown() override {
    gatewayCount = 0;
    gatewayConfigs.clear();
    {
      // Frames still queued are cancelled by the close, each reported as a failed write.
      std::string out, err;
      Capture quiet(out, err);
      uv_close(reinterpret_cast<uv_handle_t*>(&link_), nullptr);
      uv_run(&loop_, UV_RUN_DEFAULT);
    }
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    close(peer_);
    close(tun_[0]);
    close(tun_[1]);
  }

  // `count` packets into the TUN stand-in, read by the gateway as a level-triggered poll would
  // have it read them: readiness events while the device holds packets.
  void host_sends(std::size_t count, const std::vector<uint8_t>& packet) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(::write(tun_[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
      if (i % 64 == 63) readiness_events();
    }
    readiness_events();
    uv_run(&loop_, UV_RUN_NOWAIT);
  }

  void readiness_events() {
    pollfd p{tun_[0], POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) on_tun_read(&poll_, 0, UV_READABLE);
  }

  std::size_t queued() { return uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&link_)); }

  std::size_t drain_peer() {
    std::vector<char> sink(1 << 20);
    std::size_t total = 0;
    for (int idle = 0; idle < 50;) {
      uv_run(&loop_, UV_RUN_NOWAIT);
      const ssize_t n = recv(peer_, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        idle = 0;
      } else {
        ++idle;
        usleep(1000);
      }
    }
    return total;
  }

  TempWorkDir work_{"vek-test-backlog"};
  int tun_[2] = {-1, -1};
  int peer_ = -1;
  uv_loop_t loop_{};
  uv_tcp_t link_{};
  uv_poll_t poll_{};
};

TEST_F(Backlog, AStalledPeerBoundsWhatIsKeptAndEveryKeptFrameIsWhole) {
  const std::vector<uint8_t> packet = udp_packet(1400);
  const std::size_t frame = kHeaderSize + kTokenSize + kNonceSize + packet.size() + 16;
  std::string out, err;
  {
    Capture capture(out, err);
    // Far more than the socket and the backlog bound hold together (about 30 MB).
    for (int round = 0; round < 4; ++round) host_sends(5000, packet);
  }
  EXPECT_LE(queued(), kMaxLinkBacklog + 64 * frame);
  EXPECT_GT(queued(), kMaxLinkBacklog / 2);
  const std::string report = "The link to the other Vek Gateway 127.0.0.1 is not taking data; packets for 10.10.2.2 are "
                             "dropped until it does.\n";
  EXPECT_EQ(err, report);  // once, however many packets were dropped

  // Every frame made (and only those) has its audit record, and arrives whole once read.
  const std::size_t made = audit_records();
  EXPECT_LT(made, 20000u);
  EXPECT_EQ(drain_peer(), made * frame);

  // Drained, the link takes packets again, and a later stall is reported again.
  out.clear();
  err.clear();
  {
    Capture capture(out, err);
    host_sends(10, packet);
    EXPECT_EQ(drain_peer(), 10 * frame);
    for (int round = 0; round < 4; ++round) host_sends(5000, packet);
  }
  EXPECT_EQ(err, report);
}

// An idle device's readiness event reads one packet and its frame leaves at once; what arrived
// with it is read on the following events, none lost.
TEST_F(Backlog, AQuietDeviceIsReadOnePacketFirstAndTheRestOnTheFollowingEvents) {
  const std::vector<uint8_t> packet = udp_packet(200);
  const std::size_t frame = kHeaderSize + kTokenSize + kNonceSize + packet.size() + 16;
  std::string out, err;
  Capture capture(out, err);
  usleep(2000);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(::write(tun_[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));

  on_tun_read(&poll_, 0, UV_READABLE);
  EXPECT_EQ(audit_records(), 1u);
  pollfd p{tun_[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);  // the rest still waits in the device

  readiness_events();
  EXPECT_EQ(audit_records(), 5u);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_EQ(drain_peer(), 5 * frame);
  EXPECT_EQ(err, "");
}

}  // namespace
