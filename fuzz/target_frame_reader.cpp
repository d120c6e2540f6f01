// Frame reassembly over reads cut at positions taken from the input.
//
// Checked after every read: the record is in one of its four states with its sizes in range, the
// frame timer runs exactly while a body is pending, and every delivered body has an accepted
// length. When nothing was refused, the delivered frames are the stream's own prefix and the
// record holds exactly the bytes that follow it.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "link/connection.h"
#include "link/frame_parser.h"
#include "link/wire.h"

namespace {

class RecordingSink final : public FrameSink {
 public:
  std::string delivered;  // each delivered body with its header written back in front
  int blocks = 0;
  bool timer = false;

  void body_complete(ClientData& c) override {
    fuzz_require(c.buffer == c.storage, "a body is delivered from the record's storage");
    fuzz_require(c.expected_length >= 1 && c.expected_length <= kMaxBody, "a delivered body has an accepted length");
    fuzz_require(c.received == c.expected_length, "a delivered body is complete");
    uint8_t header[kHeaderSize];
    put_frame_header(header, c.expected_length);
    delivered.append(reinterpret_cast<const char*>(header), kHeaderSize);
    delivered.append(reinterpret_cast<const char*>(c.buffer), c.expected_length);
  }
  void block() override { ++blocks; }
  void start_timer() override { timer = true; }
  void stop_timer() override { timer = false; }
  void print_err(const char*) override {}
  void print_out(const char*) override {}
};

// Read sizes from 1 byte to a little over a whole frame: small values stand for themselves so that
// header splits are common; larger ones stretch towards 4 KiB.
std::size_t read_size(uint8_t v) {
  if (v == 0) return 1;
  if (v < 200) return v;
  return static_cast<std::size_t>(v - 199) * 72;
}

void check_record(const ClientData& c, const RecordingSink& sink) {
  const FrameState state = frame_state(c);
  fuzz_require(c.buffer == nullptr || c.buffer == c.storage, "the record holds bytes only in its storage");
  fuzz_require(sink.timer == (state == FrameState::BodyPending), "the frame timer runs exactly while a body is pending");
  if (state == FrameState::HeaderPending)
    // Bytes held after a complete frame are tested only when the next read arrives.
    fuzz_require(c.received >= 1 && c.received <= 2, "only 1 or 2 header bytes are held");
  if (state == FrameState::BodyPending)
    fuzz_require(c.expected_length <= kMaxBody && c.received < c.expected_length,
                 "a pending body has an accepted length and is incomplete");
}

}  // namespace

void fuzz_frame_reader(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t cuts = (data[0] % 8) + 1;
  if (size < 1 + cuts) return;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < cuts; ++i) sizes.push_back(read_size(data[1 + i]));
  const uint8_t* stream = data + 1 + cuts;
  const std::size_t n = size - 1 - cuts;

  ClientData client;
  RecordingSink sink;
  std::size_t at = 0;
  for (std::size_t i = 0; at < n; ++i) {
    const std::size_t len = std::min(sizes[i % sizes.size()], n - at);
    // Each read is its own allocation, so a read past its end is caught.
    std::vector<uint8_t> read(stream + at, stream + at + len);
    consume_read(client, read.data(), read.size(), sink);
    at += len;
    check_record(client, sink);
  }

  if (sink.blocks != 0) return;
  const std::string all(reinterpret_cast<const char*>(stream), n);
  fuzz_require(all.compare(0, sink.delivered.size(), sink.delivered) == 0,
               "without a refusal, the delivered frames are the stream's prefix");
  const std::size_t rest = n - sink.delivered.size();
  switch (frame_state(client)) {
    case FrameState::Idle:
      fuzz_require(rest == 0, "an idle record after a clean stream has delivered all of it");
      break;
    case FrameState::HeaderPending:
      fuzz_require(rest == client.received, "held header bytes are the stream's tail");
      break;
    case FrameState::BodyPending:
      fuzz_require(rest == kHeaderSize + client.received, "a pending frame is the stream's tail");
      fuzz_require(std::memcmp(client.buffer, stream + sink.delivered.size() + kHeaderSize, client.received) == 0,
                   "a pending body holds the stream's bytes");
      break;
    case FrameState::Broken:
      fuzz_require(false, "a record breaks only after a refusal");
      break;
  }
}
