// Coalesced writes: an AuditBatch must leave every audit file byte for byte as separate appends
// would, and a WriteBatch must put on the link exactly the byte stream of one write per frame,
// with one completion per frame.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "guard/audit.h"
#include "link/connection.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InTempDir : public ::testing::Test {
 protected:
  TempWorkDir work_{"vek-batching"};
};

using AuditBatchTest = InTempDir;

// One message sequence over two files, appended once one by one and once in batches of various
// shapes (including nested batches and a batch that starts on an untouched file): the files must
// be identical, whatever the file held before.
TEST_F(AuditBatchTest, BatchedAppendsLeaveTheSameBytesAsSeparateOnes) {
  const std::vector<std::string> starts = {
      "",
      "block_1:\n-genesis\n42\n-block_end: 1\n",
      "block_1999999:\n7\n8\n-block_end: 1999999\n",
  };
  for (const std::string& start : starts) {
    SCOPED_TRACE(start);
    for (const char* name : {"one_a", "one_b", "bat_a", "bat_b"}) std::ofstream(name, std::ios::binary) << start;
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < 9; ++i) messages.emplace_back(static_cast<std::size_t>(i * 37), static_cast<uint8_t>(i));
    // File of message i: a, a, b, a, b, b, a, a, b.
    const char pattern[] = "aababbaab";
    for (std::size_t i = 0; i < messages.size(); ++i)
      handleDataBlockchain(std::string("one_") + pattern[i], messages[i].data(), messages[i].size());
    auto add = [&](std::size_t i) {
      handleDataBlockchain(std::string("bat_") + pattern[i], messages[i].data(), messages[i].size());
    };
    add(0);  // alone, outside any batch
    {
      AuditBatch outer;
      add(1);
      add(2);
      {
        AuditBatch inner;
        add(3);
      }
      // The nested batch has ended, but nothing is written before the outer one ends.
      EXPECT_EQ(slurp("bat_b"), start);
      add(4);
    }
    {
      AuditBatch again;
      for (std::size_t i = 5; i < messages.size(); ++i) add(i);
    }
    EXPECT_EQ(slurp("bat_a"), slurp("one_a"));
    EXPECT_EQ(slurp("bat_b"), slurp("one_b"));
    EXPECT_NE(slurp("bat_a"), start);
  }
}

// A file changed by someone else between two batches is read afresh, as between two appends.
TEST_F(AuditBatchTest, AFileChangedBetweenBatchesIsReadAgain) {
  std::ofstream("f", std::ios::binary) << "";
  const uint8_t m[3] = {1, 2, 3};
  {
    AuditBatch b;
    handleDataBlockchain("f", m, 3);
    handleDataBlockchain("f", m, 3);
  }
  std::ofstream("f", std::ios::app | std::ios::binary) << "block_40:\n1\n99\n-block_end: 40\n";
  {
    AuditBatch b;
    handleDataBlockchain("f", m, 1);
  }
  const std::string text = slurp("f");
  EXPECT_NE(text.find("block_41:\n99\n" + std::to_string(fnv1a(m, 1)) + "\n-block_end: 41\n"), std::string::npos)
      << text;
}

// A loopback TCP connection: the link as a libuv handle, the far end as a plain descriptor.
class WriteBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    const auto [client, far] = loopback_connection();
    ASSERT_GE(client, 0);
    peer_ = far;
    ASSERT_EQ(uv_tcp_init(&loop_, &link_), 0);
    ASSERT_EQ(uv_tcp_open(&link_, client), 0);
  }
  void TearDown() override {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&link_))) uv_close(reinterpret_cast<uv_handle_t*>(&link_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    close(peer_);
  }
  std::vector<uint8_t> receive(std::size_t n) {
    std::vector<uint8_t> got(n);
    std::size_t have = 0;
    while (have < n) {
      uv_run(&loop_, UV_RUN_NOWAIT);
      const ssize_t r = recv(peer_, got.data() + have, n - have, MSG_DONTWAIT);
      if (r > 0) have += static_cast<std::size_t>(r);
    }
    return got;
  }

  uv_loop_t loop_{};
  uv_tcp_t link_{};
  int peer_ = -1;
};

std::vector<int> statuses;
void record_status(uv_write_t* req, int status) {
  std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(req->data));
  statuses.push_back(status);
}

std::unique_ptr<uint8_t[]> frame_of(std::size_t n, uint8_t fill) {
  auto f = std::make_unique<uint8_t[]>(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(fill + i);
  return f;
}

TEST_F(WriteBatchTest, FramesLeaveInOrderWithOneCompletionEach) {
  // Batches of 1, 2 and 70 frames (more than libuv keeps inline), after one plain write.
  statuses.clear();
  std::vector<uint8_t> expected;
  auto write = [&](std::size_t n, uint8_t fill) {
    auto f = frame_of(n, fill);
    expected.insert(expected.end(), f.get(), f.get() + n);
    EXPECT_EQ(write_frame(&link_, std::move(f), n, record_status, nullptr, false, true), 0);
  };
  write(10, 1);
  for (int size : {1, 2, 70}) {
    WriteBatch batch;
    for (int i = 0; i < size; ++i) write(47 + static_cast<std::size_t>(i) * 13, static_cast<uint8_t>(i));
  }
  EXPECT_EQ(receive(expected.size()), expected);
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(statuses, std::vector<int>(1 + 1 + 2 + 70, 0));
}

TEST_F(WriteBatchTest, WhatTheKernelCannotTakeAtOnceFollowsInOrder) {
  // A small send buffer and an unread far end: the batches are taken only in part at once, the
  // rest is queued, and a later batch waits behind it. Lone frames and combined ones, both.
  int small = 65536;
  int fd = -1;
  ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(&link_), &fd), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  statuses.clear();
  std::vector<uint8_t> expected;
  std::size_t frames = 0;
  uint32_t x = 12345;  // bytes that never repeat at a power-of-two distance, so a misplaced rest shows
  auto write = [&](std::size_t n, uint8_t) {
    auto f = std::make_unique<uint8_t[]>(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    expected.insert(expected.end(), f.get(), f.get() + n);
    EXPECT_EQ(write_frame(&link_, std::move(f), n, record_status, nullptr, false, true), 0);
    ++frames;
  };
  for (int round = 0; round < 3; ++round) {
    {
      WriteBatch batch;
      for (int i = 0; i < 40; ++i) write(3000 + static_cast<std::size_t>(i), static_cast<uint8_t>(round * 40 + i));
    }
    {
      WriteBatch batch;
      write(1 << 20, static_cast<uint8_t>(round));
    }
  }
  EXPECT_LT(statuses.size(), frames);  // some of it is still queued
  EXPECT_EQ(receive(expected.size()), expected);
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(statuses, std::vector<int>(frames, 0));
}

TEST_F(WriteBatchTest, AClosedLinkFailsEveryFrameOfTheBatch) {
  statuses.clear();
  // No link at all: refused at once, as without a batch.
  {
    WriteBatch batch;
    EXPECT_EQ(write_frame(nullptr, frame_of(5, 0), 5, record_status, nullptr, false, true), UV_ENOTCONN);
  }
  EXPECT_EQ(statuses, std::vector<int>{UV_ENOTCONN});
  statuses.clear();
  {
    WriteBatch batch;
    EXPECT_EQ(write_frame(&link_, frame_of(5, 0), 5, record_status, nullptr, false, true), 0);
    EXPECT_EQ(write_frame(&link_, frame_of(6, 0), 6, record_status, nullptr, false, true), 0);
    uv_close(reinterpret_cast<uv_handle_t*>(&link_), nullptr);
  }
  uv_run(&loop_, UV_RUN_DEFAULT);
  EXPECT_EQ(statuses, std::vector<int>(2, UV_ENOTCONN));
}

}  // namespace
