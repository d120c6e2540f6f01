#include "tunnel/tun_io.h"

#include <liburing.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tun_io {
namespace {

constexpr unsigned kEntries = 128;  // a full read batch plus a full write batch
constexpr int kMaxWrites = 16;
constexpr std::size_t kMaxPacket = 65536;

struct Ring {
  io_uring ring{};
  bool made = false;  // the ring exists
  bool ok = false;    // and is used
  Ring() { make(); }
  ~Ring() { unmake(); }
  void make() { made = ok = io_uring_queue_init(kEntries, &ring, 0) == 0; }
  void unmake() {
    if (made) io_uring_queue_exit(&ring);
    ring = {};
    made = ok = false;
  }
};

Ring& the_ring() {
  static Ring r;
  return r;
}

bool plain_only = false;
bool unsupported_for_tests = false;

bool usable() { return !plain_only && the_ring().ok; }

// An io_uring that cannot read or write this descriptor without waiting (RWF_NOWAIT unknown to an
// older kernel, or a device that does not offer it) answers every such request with this before
// touching the device: the ring is given up and plain calls redo the request.
bool unsupported(ssize_t result) { return result == -EOPNOTSUPP; }

// Submits the `n` queued requests (user_data 0..n-1) and collects their results. Requests that
// would wait fail with -EAGAIN instead (RWF_NOWAIT), so they complete during the submission and
// the results are read from the shared ring without a second system call. False when the
// submission itself failed: the ring is then given up for good and nothing was done.
bool submit_and_collect(int n, ssize_t* results) {
  io_uring& r = the_ring().ring;
  int submitted;
  do submitted = io_uring_submit(&r);
  while (submitted == -EINTR);
  if (submitted != n) {
    // Not expected from a healthy ring of this size; whatever did start is waited for, and the
    // caller falls back to plain calls from then on.
    the_ring().ok = false;
    for (int got = 0; submitted > 0 && got < submitted; ++got) {
      io_uring_cqe* cqe = nullptr;
      while (io_uring_wait_cqe(&r, &cqe) == -EINTR) {
      }
      if (cqe) io_uring_cqe_seen(&r, cqe);
    }
    return false;
  }
  for (int got = 0; got < n; ++got) {
    io_uring_cqe* cqe = nullptr;
    int rc = io_uring_peek_cqe(&r, &cqe);
    while (rc == -EAGAIN || rc == -EINTR) rc = io_uring_wait_cqe(&r, &cqe);
    if (rc < 0 || cqe == nullptr) {
      the_ring().ok = false;
      return false;
    }
    results[cqe->user_data] = cqe->res;
    io_uring_cqe_seen(&r, cqe);
  }
  return true;
}

int read_plain(int fd, uint8_t* bufs, std::size_t stride, int count, ssize_t* results) {
  for (int i = 0; i < count; ++i) {
    const ssize_t n = ::read(fd, bufs + static_cast<std::size_t>(i) * stride, stride);
    results[i] = n < 0 ? -errno : n;
    if (n <= 0) return i + 1;
  }
  return count;
}

struct Pending {
  std::size_t length;
  std::size_t tag;
  WriteDone done;
};

struct Writes {
  int depth = 0;
  int fd = -1;
  int count = 0;
  Pending pending[kMaxWrites];
  std::unique_ptr<uint8_t[]> copies{new uint8_t[kMaxWrites * kMaxPacket]};
};

Writes& writes() {
  static Writes w;
  return w;
}

void write_plain(int fd, const uint8_t* packet, std::size_t length, WriteDone done, std::size_t tag) {
  const ssize_t n = ::write(fd, packet, length);
  done(tag, length, n < 0 ? -errno : n);
}

void flush_writes() {
  Writes& w = writes();
  if (w.count == 0) return;
  const int n = w.count;
  w.count = 0;
  if (n == 1) {
    // One write costs one system call either way, and the plain one is the kernel's shorter
    // path: what a lone packet on an idle tunnel, with cold caches, notices most.
    uint8_t* copy = w.copies.get();
    write_plain(w.fd, copy, w.pending[0].length, w.pending[0].done, w.pending[0].tag);
    sodium_memzero(copy, w.pending[0].length);
    return;
  }
  ssize_t results[kMaxWrites];
  bool ok = usable();
  if (ok && unsupported_for_tests) {
    std::fill(results, results + n, -EOPNOTSUPP);
  } else if (ok) {
    io_uring& r = the_ring().ring;
    for (int i = 0; i < n; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&r);
      io_uring_prep_write(sqe, w.fd, w.copies.get() + static_cast<std::size_t>(i) * kMaxPacket,
                          static_cast<unsigned>(w.pending[i].length), static_cast<uint64_t>(-1));
      sqe->rw_flags = RWF_NOWAIT;
      sqe->user_data = static_cast<uint64_t>(i);
    }
    ok = submit_and_collect(n, results);
  }
  for (int i = 0; i < n; ++i) {
    uint8_t* copy = w.copies.get() + static_cast<std::size_t>(i) * kMaxPacket;
    const Pending& p = w.pending[i];
    if (ok && unsupported(results[i])) the_ring().ok = false;
    if (ok && !unsupported(results[i])) {
      p.done(p.tag, p.length, results[i]);
    } else {
      write_plain(w.fd, copy, p.length, p.done, p.tag);
    }
    sodium_memzero(copy, p.length);
  }
}

}  // namespace

int read_packets(int fd, uint8_t* bufs, std::size_t stride, int count, ssize_t* results) {
  count = std::clamp(count, 0, kMaxReads);
  if (count == 1) return read_plain(fd, bufs, stride, count, results);  // as for one write
  if (usable() && unsupported_for_tests) {
    the_ring().ok = false;  // as below, without touching the device
  } else if (usable()) {
    io_uring& r = the_ring().ring;
    for (int i = 0; i < count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&r);
      io_uring_prep_read(sqe, fd, bufs + static_cast<std::size_t>(i) * stride, static_cast<unsigned>(stride),
                         static_cast<uint64_t>(-1));
      // Without it io_uring would wait for the device to have a packet instead of answering.
      sqe->rw_flags = RWF_NOWAIT;
      sqe->user_data = static_cast<uint64_t>(i);
    }
    if (submit_and_collect(count, results)) {
      if (!unsupported(results[0])) return count;
      the_ring().ok = false;  // nothing was read: every request was refused the same way
    }
  }
  return read_plain(fd, bufs, stride, count, results);
}

WriteBatch::WriteBatch() { ++writes().depth; }

WriteBatch::~WriteBatch() {
  if (--writes().depth == 0) flush_writes();
}

void write_packet(int fd, const uint8_t* packet, std::size_t length, WriteDone done, std::size_t tag) {
  Writes& w = writes();
  if (w.depth == 0 || !usable() || length > kMaxPacket) {
    flush_writes();  // anything kept goes first: writes stay in order
    write_plain(fd, packet, length, done, tag);
    return;
  }
  if (w.count > 0 && w.fd != fd) flush_writes();
  w.fd = fd;
  std::memcpy(w.copies.get() + static_cast<std::size_t>(w.count) * kMaxPacket, packet, length);
  w.pending[w.count++] = {length, tag, done};
  if (w.count == kMaxWrites) flush_writes();
}

void use_plain_calls(bool plain) {
  flush_writes();
  plain_only = plain;
}

void answer_unsupported_for_tests(bool yes) { unsupported_for_tests = yes; }

void reset_ring_for_tests() {
  the_ring().unmake();
  the_ring().make();
}

bool batched() { return usable(); }

}  // namespace tun_io
