// Frame reassembly over one read at a time.
//
// Frame: 0x71, body length L as 2 bytes big-endian, then L body bytes; frames follow each other
// with nothing between them. 1 <= L <= 4000. Complete frames inside a read are handed on at once;
// at most one partial frame per connection is held, in the record's fixed storage (1 or 2 header
// bytes, or the body being filled).
//
// Failures that count against the peer: a wrong security byte (fresh, held or in excess data), a
// refused length (over 4000, or 0) and a one-byte read after a lone security byte. After a
// refusal in data that follows a frame, the rest of that read is dropped.
#include "link/frame_parser.h"

#include <algorithm>
#include <cstring>

#include "link/wire.h"

namespace {

// A header announcing an empty body leaves a fresh read Broken just as an over-long one does, but
// a length of 0 would read as Idle; this value marks the record Broken instead. It is never a
// length a header can announce.
constexpr uint64_t kRejectedEmptyBody = UINT64_MAX;

uint64_t length_at(const uint8_t* p) { return (static_cast<uint64_t>(p[0]) << 8) | p[1]; }

void hold_header_bytes(ClientData& c, const uint8_t* d, std::size_t r) {
  std::memcpy(c.storage, d, r);
  c.buffer = c.storage;
  c.buffer_size = r;
  c.received = r;
  c.expected_length = 0;
}

void begin_body(ClientData& c, uint64_t length, FrameSink& sink) {
  c.buffer = c.storage;
  c.buffer_size = length;
  c.expected_length = length;
  c.received = 0;
  sink.start_timer();
}

void deliver(ClientData& c, FrameSink& sink) {
  sink.body_complete(c);
  reset_record(c);
}

// Frames that follow a completed one in the same read, from offset o.
void consume_excess(ClientData& c, const uint8_t* d, std::size_t n, std::size_t o, FrameSink& sink) {
  while (o < n) {
    const std::size_t r = n - o;
    if (r <= 2) {
      // The next read tests the held security byte.
      hold_header_bytes(c, d + o, r);
      return;
    }
    if (d[o] != kSecurityByte) {
      sink.print_err("Invalid security byte in excess data.\n");
      sink.block();
      return;
    }
    const uint64_t length = length_at(d + o + 1);
    if (length > kMaxBody) {
      sink.print_err("Next message length exceeds maximum allowed size.\n");
      sink.block();
      return;
    }
    if (length == 0) {
      sink.print_err("Invalid size.\n");
      sink.block();
      return;
    }
    const std::size_t present = r - kHeaderSize;
    if (length <= present) {
      std::memcpy(c.storage, d + o + kHeaderSize, length);
      c.buffer = c.storage;
      c.buffer_size = c.received = c.expected_length = length;
      deliver(c, sink);
      o += kHeaderSize + length;
      continue;
    }
    std::memcpy(c.storage, d + o + kHeaderSize, present);
    c.buffer = c.storage;
    c.buffer_size = c.expected_length = length;
    c.received = present;
    sink.start_timer();
    return;
  }
}

// Appends body bytes from offset c0 of the read; a completed body is handed on and the rest of
// the read is parsed as further frames.
void copy_body(ClientData& c, const uint8_t* d, std::size_t n, std::size_t c0, FrameSink& sink) {
  const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n - c0, c.expected_length - c.received));
  std::memcpy(c.buffer + c.received, d + c0, k);
  c.received += k;
  if (c.received < c.expected_length) return;  // the frame continues in a later read
  sink.stop_timer();
  deliver(c, sink);
  consume_excess(c, d, n, c0 + k, sink);
}

// Refuses an announced body length over the maximum, or of zero (no writer sends an empty body),
// counting it against the peer; true when refused.
bool refused_length(uint64_t length, FrameSink& sink) {
  if (length > kMaxBody) {
    sink.print_err("Received message length exceeds maximum allowed size.\n");
    sink.block();
    return true;
  }
  if (length == 0) {
    sink.print_err("Invalid size.\n");
    sink.block();
    return true;
  }
  return false;
}

void from_idle(ClientData& c, const uint8_t* d, std::size_t n, FrameSink& sink) {
  if (d[0] != kSecurityByte) {
    sink.print_err("Invalid or insufficient data received.\n");
    sink.block();
    return;
  }
  if (n < kHeaderSize) {
    hold_header_bytes(c, d, n);  // no time limit while only header bytes are held
    return;
  }
  const uint64_t length = length_at(d + 1);
  if (n == kHeaderSize) {
    // Nothing follows the header in this read, so a refusal leaves the record Idle.
    if (refused_length(length, sink)) return;
    begin_body(c, length, sink);
    return;
  }
  // Bytes follow a refused header: the record goes Broken so that the next read, which may well
  // be the rest of the bad frame, is discarded rather than parsed as a fresh header.
  c.expected_length = length == 0 ? kRejectedEmptyBody : length;
  if (refused_length(length, sink)) return;
  begin_body(c, length, sink);
  copy_body(c, d, n, kHeaderSize, sink);
}

void from_header_pending(ClientData& c, const uint8_t* d, std::size_t n, FrameSink& sink) {
  const uint8_t first = c.buffer[0];
  const uint8_t second = c.buffer[1];  // meaningful only when two bytes are held
  const uint64_t held = c.received;
  if (first != kSecurityByte) {
    sink.print_err("Invalid security byte.\n");
    sink.block();
    reset_record(c);
    return;
  }
  uint64_t length = 0;
  std::size_t consumed = 0;
  if (held == 1) {
    if (n <= 1) {
      sink.print_err("Invalid size.\n");
      sink.block();
      reset_record(c);
      return;
    }
    length = length_at(d);
    consumed = 2;
  } else {
    length = (static_cast<uint64_t>(second) << 8) | d[0];
    consumed = 1;
  }
  c.expected_length = length;
  if (length > kMaxBody) {
    sink.print_err("Received message length exceeds maximum allowed size.\n");
    sink.block();
    reset_record(c);
    return;
  }
  if (length == 0) {
    sink.print_err("Invalid size.\n");
    sink.block();
    reset_record(c);
    return;
  }
  begin_body(c, length, sink);
  copy_body(c, d, n, consumed, sink);
}

}  // namespace

FrameState frame_state(const ClientData& client) {
  if (client.buffer == nullptr) return client.expected_length == 0 ? FrameState::Idle : FrameState::Broken;
  return client.expected_length == 0 ? FrameState::HeaderPending : FrameState::BodyPending;
}

void reset_record(ClientData& client) {
  client.buffer = nullptr;
  client.buffer_size = 0;
  client.received = 0;
  client.expected_length = 0;
}

void consume_read(ClientData& client, const uint8_t* data, std::size_t n, FrameSink& sink) {
  if (n == 0) return;
  switch (frame_state(client)) {
    case FrameState::Idle:
      from_idle(client, data, n, sink);
      break;
    case FrameState::HeaderPending:
      from_header_pending(client, data, n, sink);
      break;
    case FrameState::BodyPending:
      copy_body(client, data, n, 0, sink);
      break;
    case FrameState::Broken:
      // The read's bytes are lost and nothing is counted: the peer has already been counted for
      // whatever broke the frame.
      sink.print_out("Error. Resetting for safety.\n");
      reset_record(client);
      break;
  }
}
