// Batched TUN reads and writes must be, packet for packet, the reads and writes they replace: every
// packet once, whole, in order, with each write's own result; with io_uring and with plain calls.
// A packet socketpair stands in for the device (the lab tests use the real one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/tun_io.h"

namespace {

constexpr std::size_t kStride = 2048;

std::vector<uint8_t> packet(int i) {
  std::vector<uint8_t> p(20 + static_cast<std::size_t>(i) * 7 % 1400);
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
  return p;
}

struct Written {
  std::size_t tag, length;
  ssize_t result;
};
std::vector<Written> written;
void note_written(std::size_t tag, std::size_t length, ssize_t result) { written.push_back({tag, length, result}); }

class TunIo : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tun_io::reset_ring_for_tests();
    tun_io::use_plain_calls(GetParam());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    for (int fd : fds_) fcntl(fd, F_SETFL, O_NONBLOCK);
    written.clear();
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    tun_io::use_plain_calls(false);
  }
  int device() const { return fds_[0]; }  // the gateway's end
  int host() const { return fds_[1]; }    // the hosts' side of the device
  int fds_[2] = {-1, -1};
};

TEST_P(TunIo, ReadsReturnEveryWaitingPacketInOrderThenNothingLeft) {
  if (!GetParam()) {
    ASSERT_TRUE(tun_io::batched()) << "io_uring is expected on this machine";
  }
  for (int i = 0; i < 5; ++i) {
    const auto p = packet(i);
    ASSERT_EQ(write(host(), p.data(), p.size()), static_cast<ssize_t>(p.size()));
  }
  std::vector<uint8_t> bufs(kStride * 8);
  ssize_t results[8];
  const int filled = tun_io::read_packets(device(), bufs.data(), kStride, 8, results);
  ASSERT_EQ(filled, GetParam() ? 6 : 8);  // plain calls stop at the first read that finds nothing
  for (int i = 0; i < 5; ++i) {
    const auto p = packet(i);
    ASSERT_EQ(results[i], static_cast<ssize_t>(p.size())) << i;
    EXPECT_EQ(0, std::memcmp(bufs.data() + static_cast<std::size_t>(i) * kStride, p.data(), p.size())) << i;
  }
  for (int i = 5; i < filled; ++i) EXPECT_EQ(results[i], -EAGAIN) << i;

  // A device with nothing waiting answers at once.
  EXPECT_GE(tun_io::read_packets(device(), bufs.data(), kStride, 4, results), 1);
  EXPECT_EQ(results[0], -EAGAIN);
}

TEST_P(TunIo, BatchedWritesArriveWholeAndInOrderWithTheirOwnResults) {
  constexpr int kPackets = 40;  // more than one flush of 16
  {
    tun_io::WriteBatch batch;
    for (int i = 0; i < kPackets; ++i) {
      auto p = packet(i);
      tun_io::write_packet(device(), p.data(), p.size(), note_written, static_cast<std::size_t>(i));
      std::fill(p.begin(), p.end(), 0);  // the caller's buffer is reused at once
    }
  }
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kPackets));
  std::vector<uint8_t> buf(kStride);
  for (int i = 0; i < kPackets; ++i) {
    const auto p = packet(i);
    EXPECT_EQ(written[i].tag, static_cast<std::size_t>(i));
    EXPECT_EQ(written[i].length, p.size());
    EXPECT_EQ(written[i].result, static_cast<ssize_t>(p.size()));
    ASSERT_EQ(read(host(), buf.data(), buf.size()), static_cast<ssize_t>(p.size())) << i;
    EXPECT_EQ(0, std::memcmp(buf.data(), p.data(), p.size())) << i;
  }
  EXPECT_EQ(read(host(), buf.data(), buf.size()), -1);
}

TEST_P(TunIo, AFailedWriteReportsItsErrorAndOutsideABatchWritesAtOnce) {
  const auto p = packet(3);
  const int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  {
    // Two kept writes to one descriptor go out together; a lone kept write goes out alone.
    tun_io::WriteBatch batch;
    tun_io::write_packet(read_only, p.data(), p.size(), note_written, 6);
    tun_io::write_packet(read_only, p.data(), p.size(), note_written, 7);
    tun_io::write_packet(device(), p.data(), p.size(), note_written, 8);
  }
  close(read_only);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].tag, 6u);
  EXPECT_EQ(written[0].result, -EBADF);
  EXPECT_EQ(written[1].tag, 7u);
  EXPECT_EQ(written[1].result, -EBADF);
  EXPECT_EQ(written[2].tag, 8u);
  EXPECT_EQ(written[2].result, static_cast<ssize_t>(p.size()));

  written.clear();
  tun_io::write_packet(device(), p.data(), p.size(), note_written, 9);
  ASSERT_EQ(written.size(), 1u);  // no batch: done before write_packet returns
  EXPECT_EQ(written[0].tag, 9u);
}

// A kernel whose io_uring cannot read or write the device without waiting refuses every such
// request before touching the device: plain calls redo it, and are used from then on.
TEST(TunIoFallback, ARingThatRefusesNoWaitRequestsGivesWayToPlainCalls) {
  tun_io::use_plain_calls(false);
  tun_io::reset_ring_for_tests();
  ASSERT_TRUE(tun_io::batched());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  for (int fd : fds) fcntl(fd, F_SETFL, O_NONBLOCK);
  const auto p = packet(1);
  ASSERT_EQ(write(fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));

  tun_io::answer_unsupported_for_tests(true);
  std::vector<uint8_t> bufs(kStride * 4);
  ssize_t results[4];
  const int filled = tun_io::read_packets(fds[0], bufs.data(), kStride, 4, results);
  EXPECT_FALSE(tun_io::batched());
  ASSERT_EQ(filled, 2);
  EXPECT_EQ(results[0], static_cast<ssize_t>(p.size()));
  EXPECT_EQ(0, std::memcmp(bufs.data(), p.data(), p.size()));
  EXPECT_EQ(results[1], -EAGAIN);

  // Writes kept in a batch when the ring gives way are still written, in order.
  tun_io::reset_ring_for_tests();
  written.clear();
  {
    tun_io::WriteBatch batch;
    tun_io::write_packet(fds[0], p.data(), p.size(), note_written, 1);
    tun_io::write_packet(fds[0], p.data(), p.size(), note_written, 2);
  }
  tun_io::answer_unsupported_for_tests(false);
  EXPECT_FALSE(tun_io::batched());
  ASSERT_EQ(written.size(), 2u);
  for (const Written& w : written) EXPECT_EQ(w.result, static_cast<ssize_t>(p.size()));
  std::vector<uint8_t> buf(kStride);
  EXPECT_EQ(read(fds[1], buf.data(), buf.size()), static_cast<ssize_t>(p.size()));
  EXPECT_EQ(read(fds[1], buf.data(), buf.size()), static_cast<ssize_t>(p.size()));
  for (int fd : fds) close(fd);
  tun_io::reset_ring_for_tests();
  EXPECT_TRUE(tun_io::batched());
}

INSTANTIATE_TEST_SUITE_P(Paths, TunIo, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainCalls" : "IoUring"; });

}  // namespace
