#pragma once
// Frame reassembly as byte logic: one read's bytes go into a connection's receive record, and the
// outcomes (a complete body, a failure to count, the frame timer, a message) leave through a small
// interface. No I/O happens here, so the whole state machine runs from plain arrays in tests.
//
// The record is in one of four states, told apart by `buffer` and `expected_length` alone:
//   Idle            buffer none,  expected_length 0    between frames
//   Header pending  buffer set,   expected_length 0    1 or 2 header bytes held (received = count)
//   Body pending    buffer set,   expected_length L>0  body being filled; the frame timer runs
//   Broken          buffer none,  expected_length != 0 after a timed-out frame or a rejected
//                                                      header in a fresh read of more than 3 bytes;
//                                                      the next read is discarded whole
#include <cstddef>
#include <cstdint>

#include "link/connection.h"

enum class FrameState { Idle, HeaderPending, BodyPending, Broken };

FrameState frame_state(const ClientData& client);

// Empties the record: no buffer, all sizes 0 (Idle). The bytes of a partial frame are dropped.
void reset_record(ClientData& client);

// What the reader needs from its surroundings.
class FrameSink {
 public:
  // client.buffer holds a complete body of client.expected_length bytes. The caller of
  // consume_read resets the record when this returns.
  virtual void body_complete(ClientData& client) = 0;
  // One failed attempt against the peer.
  virtual void block() = 0;
  virtual void start_timer() = 0;
  virtual void stop_timer() = 0;
  // A fixed message text, line feed included where it has one.
  virtual void print_err(const char* text) = 0;
  virtual void print_out(const char* text) = 0;

 protected:
  ~FrameSink() = default;
};

// Consumes one read of n > 0 bytes into the record.
void consume_read(ClientData& client, const uint8_t* data, std::size_t n, FrameSink& sink);
