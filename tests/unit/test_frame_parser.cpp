// Frame reassembly driven with plain byte arrays: a table of read sequences with the bodies,
// counts, messages and states they must produce, and random frame streams cut at random points.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "link/frame_parser.h"
#include "link/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records what the parser asks of its surroundings.
class Recorder final : public FrameSink {
 public:
  // Each body is copied at hand-over, because the record's buffer is released right after (see the
  // storage test).
  std::vector<Bytes> bodies;
  // Each refused header adds exactly one call, so the table can count refusals.
  int blocks = 0;
  // Only the latest start or stop is kept. The tests compare it with BodyPending after every read.
  bool timer_running = false;
  std::string err;
  std::string out;

  // At hand-over, the received count, the expected length and the buffer size must all be equal.
  void body_complete(ClientData& c) override {
    EXPECT_EQ(c.received, c.expected_length);
    EXPECT_EQ(c.buffer_size, c.expected_length);
    bodies.emplace_back(c.buffer, c.buffer + c.expected_length);
  }
  void block() override { ++blocks; }
  void start_timer() override { timer_running = true; }
  void stop_timer() override { timer_running = false; }
  void print_err(const char* text) override { err += text; }
  void print_out(const char* text) override { out += text; }
};

// The bytes are seed + 7*i mod 256: seed 1 gives 1, 8, 15, 22, ... Different seeds give different
// bodies, so frames that are swapped or merged are caught.
Bytes body_of(std::size_t len, uint8_t seed) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The header comes from the same encoder the parser's peers use, so the tests do not depend on how
// a header is laid out.
Bytes header(std::size_t len) {
  Bytes h(kHeaderSize);
  put_frame_header(h.data(), len);
  return h;
}

Bytes frame(std::size_t len, uint8_t seed) {
  Bytes f = header(len);
  Bytes b = body_of(len, seed);
  f.insert(f.end(), b.begin(), b.end());
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Half-open range [from, to).
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Printing names rather than enum values makes a state mismatch readable in the failure output.
const char* state_name(FrameState s) {
  switch (s) {
    case FrameState::Idle: return "Idle";
    case FrameState::HeaderPending: return "HeaderPending";
    case FrameState::BodyPending: return "BodyPending";
    case FrameState::Broken: return "Broken";
  }
  // This is reached only for a value outside the four enumerators.
  return "?";
}

constexpr const char* kTooLong = "Received message length exceeds maximum allowed size.\n";
constexpr const char* kNextTooLong = "Next message length exceeds maximum allowed size.\n";
constexpr const char* kInvalidSize = "Invalid size.\n";
constexpr const char* kResetting = "Error. Resetting for safety.\n";

// states has one entry per read, checked after that read. bodies, blocks, err and out are checked
// once, after the last read.
struct Case {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<FrameState> states;  // after each read
  std::vector<Bytes> bodies;
  int blocks;
  std::string err;
  std::string out;
};

using S = FrameState;

std::vector<Case> cases() {
  // Each frame is built once with its own seed, so every expected body can be matched to the read
  // it came from.
  const Bytes f5 = frame(5, 1), f100 = frame(100, 2), f1 = frame(1, 3), f9 = frame(9, 4);
  const Bytes f4000 = frame(4000, 5), f10 = frame(10, 6), f2 = frame(2, 7);
  // The cases follow these rules. A body of 4000 bytes is accepted and 4001 is refused. A length
  // of 0, the wrong security byte, and a lone security byte completed by a one-byte read are also
  // refused. Each refusal counts one block and prints one line on err. A header refused at the
  // start of a fresh read that carries more bytes leaves Broken: the next whole read is thrown
  // away with kResetting on out, and the parser is Idle again. A refusal inside excess data drops
  // the rest of that read.
  return {
      {"three frames in one read", {cat({f5, f100, f1})}, {S::Idle}, {body_of(5, 1), body_of(100, 2), body_of(1, 3)}, 0, "", ""},
      {"3-byte header, body in the next read", {header(10), body_of(10, 6)}, {S::BodyPending, S::Idle}, {body_of(10, 6)}, 0, "", ""},
      {"2 header bytes, then the rest", {slice(f10, 0, 2), slice(f10, 2, f10.size())}, {S::HeaderPending, S::Idle}, {body_of(10, 6)}, 0, "", ""},
      {"1 header byte, then the rest", {slice(f10, 0, 1), slice(f10, 1, f10.size())}, {S::HeaderPending, S::Idle}, {body_of(10, 6)}, 0, "", ""},
      {"body split over three reads, then a frame",
       {slice(f10, 0, 6), slice(f10, 6, 9), cat({slice(f10, 9, f10.size()), f2})},
       {S::BodyPending, S::BodyPending, S::Idle}, {body_of(10, 6), body_of(2, 7)}, 0, "", ""},
      // Length limit: 4000 accepted, 4001 refused and counted on every path.
      {"4000 fresh", {f4000}, {S::Idle}, {body_of(4000, 5)}, 0, "", ""},
      {"4000 held", {slice(f4000, 0, 2), slice(f4000, 2, f4000.size())}, {S::HeaderPending, S::Idle}, {body_of(4000, 5)}, 0, "", ""},
      {"4000 in excess data", {cat({f1, f4000})}, {S::Idle}, {body_of(1, 3), body_of(4000, 5)}, 0, "", ""},
      {"4000 partly in excess data", {cat({f1, slice(f4000, 0, 1000)}), slice(f4000, 1000, f4000.size())},
       {S::BodyPending, S::Idle}, {body_of(1, 3), body_of(4000, 5)}, 0, "", ""},
      {"4001 fresh, header alone", {header(4001), f2}, {S::Idle, S::Idle}, {body_of(2, 7)}, 1, kTooLong, ""},
      {"4001 fresh with bytes after it: Broken, next read discarded, then processed",
       {cat({header(4001), body_of(20, 1)}), f2, f5}, {S::Broken, S::Idle, S::Idle}, {body_of(5, 1)}, 1, kTooLong, kResetting},
      {"4001 held (1 byte)", {{kSecurityByte}, {0x0F, 0xA1, 9, 9}}, {S::HeaderPending, S::Idle}, {}, 1, kTooLong, ""},
      {"4001 held (2 bytes)", {{kSecurityByte, 0x0F}, {0xA1, 9, 9}, f2}, {S::HeaderPending, S::Idle, S::Idle}, {body_of(2, 7)}, 1, kTooLong, ""},
      {"4001 in excess data drops the rest of the read", {cat({f5, header(4001), f2})}, {S::Idle}, {body_of(5, 1)}, 1, kNextTooLong, ""},
      // Held header bytes.
      {"frame then two bytes of the next", {cat({f5, slice(f9, 0, 2)}), slice(f9, 2, f9.size())},
       {S::HeaderPending, S::Idle}, {body_of(5, 1), body_of(9, 4)}, 0, "", ""},
      {"frame then one byte of the next", {cat({f5, slice(f9, 0, 1)}), slice(f9, 1, f9.size())},
       {S::HeaderPending, S::Idle}, {body_of(5, 1), body_of(9, 4)}, 0, "", ""},
      {"security byte alone then a one-byte read", {{kSecurityByte}, {0x00}, f2}, {S::HeaderPending, S::Idle, S::Idle},
       {body_of(2, 7)}, 1, kInvalidSize, ""},
      // An empty body is refused like an over-long length.
      {"length 0 fresh, header alone", {header(0), f2}, {S::Idle, S::Idle}, {body_of(2, 7)}, 1, kInvalidSize, ""},
      {"length 0 fresh with bytes after it", {cat({header(0), f2}), f2, f5}, {S::Broken, S::Idle, S::Idle}, {body_of(5, 1)}, 1,
       kInvalidSize, kResetting},
      {"length 0 held", {{kSecurityByte, 0x00}, {0x00, 1, 2}}, {S::HeaderPending, S::Idle}, {}, 1, kInvalidSize, ""},
      {"length 0 in excess data", {cat({f1, header(0), f2})}, {S::Idle}, {body_of(1, 3)}, 1, kInvalidSize, ""},
      // Wrong security byte on every path.
      {"wrong security byte fresh", {{0x70, 0x00, 0x01, 0xAA}, f2}, {S::Idle, S::Idle}, {body_of(2, 7)}, 1,
       "Invalid or insufficient data received.\n", ""},
      {"wrong security byte, short fresh read", {{0x00}}, {S::Idle}, {}, 1, "Invalid or insufficient data received.\n", ""},
      {"wrong security byte held", {cat({f1, {0x72, 0x00}}), {0x01, 0xAA}, f2}, {S::HeaderPending, S::Idle, S::Idle},
       {body_of(1, 3), body_of(2, 7)}, 1, "Invalid security byte.\n", ""},
      {"wrong security byte in excess data", {cat({f1, {0x72, 0x00, 0x01, 0xAA}, f2})}, {S::Idle}, {body_of(1, 3)}, 1,
       "Invalid security byte in excess data.\n", ""},
  };
}

// A fresh record and recorder per case keep parser state from leaking between cases.
TEST(FrameParser, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Without this, a case with fewer states than reads would index past the end of states.
    ASSERT_EQ(c.reads.size(), c.states.size());
    ClientData client;
    Recorder rec;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      consume_read(client, c.reads[i].data(), c.reads[i].size(), rec);
      EXPECT_STREQ(state_name(frame_state(client)), state_name(c.states[i])) << "after read " << i;
      // The frame timer runs exactly while a body is pending.
      EXPECT_EQ(rec.timer_running, frame_state(client) == FrameState::BodyPending) << "after read " << i;
    }
    // Bodies are compared in order, so frames that arrive out of order or twice fail too.
    EXPECT_EQ(rec.bodies, c.bodies);
    EXPECT_EQ(rec.blocks, c.blocks);
    EXPECT_EQ(rec.err, c.err);
    EXPECT_EQ(rec.out, c.out);
  }
}

// After 100 bytes of a frame with a 300-byte body, the 3-byte header leaves 100 - 3 = 97 body
// bytes received, held in the record's own storage. Completing the body resets buffer, size and
// count, so the record is ready for the next frame.
TEST(FrameParser, BodiesAreHandedOverFromTheRecordsOwnStorage) {
  ClientData client;
  Recorder rec;
  const Bytes f = frame(300, 9);
  consume_read(client, f.data(), 100, rec);
  EXPECT_EQ(client.buffer, client.storage);
  EXPECT_EQ(client.expected_length, 300u);
  EXPECT_EQ(client.received, 97u);
  // The remaining 3 + 300 - 100 = 203 bytes finish the body exactly.
  consume_read(client, f.data() + 100, f.size() - 100, rec);
  EXPECT_EQ(client.buffer, nullptr);
  EXPECT_EQ(client.buffer_size, 0u);
  EXPECT_EQ(client.received, 0u);
  ASSERT_EQ(rec.bodies.size(), 1u);
  EXPECT_EQ(rec.bodies[0], body_of(300, 9));
}

// Random frames cut into reads at random points, favouring reads of 1 to 3 bytes and reads that
// end one or two bytes into a header. A lone
// security byte followed by a read of exactly one byte is refused on purpose, so the cutter never
// makes that split.
TEST(FrameParser, RandomStreamsCutAtRandomPoints) {
  // How often a read left one or two header bytes held, across all streams: the cutter must reach
  // the awkward splits, not only whole frames.
  int held_one = 0;
  // held_one and held_two are summed over all 40 seeds.
  int held_two = 0;
  // Fixed seeds make every stream reproducible, and the trace names the seed of a failing stream.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Bytes> sent;
    Bytes stream;
    std::set<std::size_t> header_starts;
    // Each stream holds between 1 and 300 frames.
    const int frames = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < frames; ++i) {
      const unsigned pick = rng() % 10;
      // Six picks in ten give lengths 1 to 40, three give 1 to 600, and one gives 3990 to 4000, up
      // to the accepted limit but never over it.
      const std::size_t len = pick < 6 ? 1 + rng() % 40 : pick < 9 ? 1 + rng() % 600 : 3990 + rng() % 11;
      Bytes body(len);
      for (uint8_t& b : body) b = static_cast<uint8_t>(rng());
      // The offset of each header is kept so the cutter can aim reads at the first bytes of a
      // header.
      header_starts.insert(stream.size());
      Bytes h = header(len);
      stream.insert(stream.end(), h.begin(), h.end());
      stream.insert(stream.end(), body.begin(), body.end());
      sent.push_back(std::move(body));
    }

    ClientData client;
    Recorder rec;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const unsigned pick = rng() % 10;
      // Four picks in ten give reads of 1 to 3 bytes, two give 1 to 64, and the rest give up to
      // 6000. Picks 8 and 9 are replaced just below.
      std::size_t n = pick < 4 ? 1 + rng() % 3 : pick < 6 ? 1 + rng() % 64 : 1 + rng() % 6000;
      if (pick >= 8) {
        // End the read one or two bytes into the next header.
        auto next = header_starts.lower_bound(pos);
        // The read runs up to the next header at or after pos, plus 1 or 2 bytes. For example, pos
        // 10 and a header at 25 give n = 16 or 17.
        if (next != header_starts.end()) n = *next - pos + 1 + rng() % 2;
      }
      // When pos - 1 starts a header, the previous read ended after a lone security byte. A
      // one-byte read now would be the refused split, so two bytes are taken instead.
      if (n == 1 && pos >= 1 && header_starts.count(pos - 1) != 0) n = 2;
      // The read is clipped so it never passes the end of the stream.
      n = std::min(n, stream.size() - pos);
      consume_read(client, stream.data() + pos, n, rec);
      ASSERT_EQ(rec.timer_running, frame_state(client) == FrameState::BodyPending);
      // While a header is pending, received is the number of header bytes held, 1 or 2, and the
      // conditional picks which counter to raise.
      if (frame_state(client) == FrameState::HeaderPending) ++(client.received == 1 ? held_one : held_two);
      pos += n;
    }
    // No refusal, no message, every body intact and in order, and nothing pending at the end.
    EXPECT_EQ(rec.blocks, 0);
    EXPECT_EQ(rec.err, "");
    EXPECT_EQ(frame_state(client), FrameState::Idle);
    ASSERT_EQ(rec.bodies.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(rec.bodies[i], sent[i]) << "body " << i;
  }
  // The thresholds show that the cutter really produced both kinds of held header, not only whole
  // frames.
  EXPECT_GT(held_one, 50);
  EXPECT_GT(held_two, 50);
}

}  // namespace
