#pragma once
// Reads and writes of the TUN device in batches: through one io_uring, a batch of reads (each
// returns a packet or "nothing left") or of writes costs one system call instead of one per
// packet. Every read and write is still the same read or write of one whole packet, in the same
// order. Where io_uring cannot be set up (an older kernel, a sandbox that forbids it), each is a
// system call of its own, as before. Loop thread only.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tun_io {

inline constexpr int kMaxReads = 64;

// Reads up to `count` (at most kMaxReads) packets from the non-blocking descriptor `fd`, read i
// into bufs + i·stride with room for `stride` bytes. results[i] is the packet's length, 0 at end
// of file, or -errno (-EAGAIN: nothing was waiting). Returns how many results were filled: all
// `count` with io_uring, where a packet that arrives during the batch may follow a -EAGAIN, so
// every positive result is a packet, in device order; without it the reads stop at the first one
// that does not return a packet, whose result is the last.
int read_packets(int fd, uint8_t* bufs, std::size_t stride, int count, ssize_t* results);

// Told of each written packet, in write order: its tag and length and the write's result (the
// length, or -errno).
using WriteDone = void (*)(std::size_t tag, std::size_t length, ssize_t result);

// While one lives, write_packet keeps a copy of each packet and writes the kept ones in one
// system call when 16 are kept and when the outermost batch ends; the copies are wiped once
// written. Outside a batch, or without io_uring, write_packet writes at once.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
};

void write_packet(int fd, const uint8_t* packet, std::size_t length, WriteDone done, std::size_t tag);

// For tests: plain read and write system calls even where io_uring is available.
void use_plain_calls(bool plain);
// Whether batches go through io_uring here.
bool batched();
// For tests: the ring answers every request as a kernel without RWF_NOWAIT support would, and a
// ring given up is made again.
void answer_unsupported_for_tests(bool yes);
void reset_ring_for_tests();

}  // namespace tun_io
