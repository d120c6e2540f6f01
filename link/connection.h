#pragma once
// Connections to the other gateway: adoption by their tunnels, their receive records, closing,
// and the completions of writes.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "console/gateway_config.h"
#include "link/wire.h"

// The receive record of one TCP connection (the connection handle's data points to it). Owned by
// the connection: released once both the connection and its frame timer have closed, so a close
// started from inside a read callback never frees the record under that callback.
struct ClientData {
  // The part of a frame received so far: the first 1 or 2 header bytes, or the body being filled.
  // The body space is one fixed buffer per connection, so no allocation is made per frame.
  uint8_t* buffer = nullptr;
  uint64_t buffer_size = 0;
  uint64_t expected_length = 0;  // announced body length; 0 while the header is incomplete
  uint64_t received = 0;
  uv_timer_t frame_timer{};      // guards an incomplete body for 5 s; data points to this record
  char peer_ip[46] = {};         // numeric peer address as printed when the connection was made
  uv_tcp_t* connection = nullptr;
  uint8_t storage[kMaxBody] = {};
  int open_handles = 0;          // connection + frame timer still to be closed
};

// Handles closed with on_close (links, listeners, the TUN poll) are allocated zeroed with
// new_handle<T>() and freed by on_close with std::free, whatever their libuv type. Until libuv
// has the handle, hold it in a HandleOwner<T>, so that an early return frees it.
template <class T>
T* new_handle() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}
struct HandleFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using HandleOwner = std::unique_ptr<T, HandleFree>;

// The connect request of a client tunnel. It names the other gateway it tries, so that a failure
// can say which one could not be reached. `req` is the first member: libuv hands back &req.
struct ConnectRequest {
  uv_connect_t req{};
  char proxy_ip[46] = {};
  int port = 0;
  bool retry = false;  // an attempt of the reconnection: its failure is not reported again
};

void on_client_connected(uv_connect_t* req, int status);
void on_new_connection(uv_stream_t* server, int status);
// Frames queued on a link beyond what its socket has taken, in bytes, above which the data path
// stops making new ones (until the backlog is down to half): a peer that stops reading, its
// connection still open, would otherwise make the gateway keep every packet its hosts send. Far
// above what a working link queues.
constexpr std::size_t kMaxLinkBacklog = 4u << 20;
std::size_t link_backlog(uv_tcp_t* link);

// Size of the one buffer every link is read into.
constexpr std::size_t kReadBufferSize = 65536;
void alloc_buffer(uv_handle_t* handle, std::size_t suggested, uv_buf_t* buf);
// Closes a link for good: drops its partial frame, detaches it from every tunnel (whose timers
// are stopped, not closed: they live as long as the tunnel's record) and closes it.
void close_connection(uv_tcp_t* link);
// The same for a link that is being replaced by a new connection of the same tunnels.
void close_connection_non_new(uv_tcp_t* link);
// Frees a handle made by new_handle and prints "closed.". A TCP handle's data is either null or
// its ClientData, whose release this counts.
void on_close(uv_handle_t* handle);
void on_write(uv_write_t* req, int status);
void on_write_nratc(uv_write_t* req, int status);
void on_shutdown(uv_shutdown_t* req, int status);

// Compares two address texts by value (both parsed as IPv4 or IPv6); texts that do not parse are
// compared byte for byte. A peer is reported in compressed IPv6 form, a tunnel is configured in
// full form: the two must still match.
bool same_address(const char* a, const char* b);

// Frame buffers handed to a write. `frame` owns the bytes; `wipe` asks for them to be overwritten
// before release (frames that carried key-protected replies). req.data points at the record; the
// completion callback takes it back into a std::unique_ptr, and the destructor is the one place
// where a frame is released.
struct WriteRequest {
  uv_write_t req{};
  std::unique_ptr<uint8_t[]> frame;
  std::size_t length = 0;
  GatewayConfig* config = nullptr;  // reply writes: the live tunnel record whose reply-busy flag clears
  bool wipe = false;

  WriteRequest() = default;
  WriteRequest(const WriteRequest&) = delete;
  WriteRequest& operator=(const WriteRequest&) = delete;
  ~WriteRequest();
};

// Starts writing `length` bytes of `frame` on `link` as one buffer, completing through `cb`
// (on_write or on_write_nratc), which releases the request. Returns 0, or the libuv error when the
// write could not be started; then the request has already been released: through `cb` with the
// error status when `complete_on_error` is set, silently otherwise.
int write_frame(uv_tcp_t* link, std::unique_ptr<uint8_t[]> frame, std::size_t length, uv_write_cb cb,
                GatewayConfig* config, bool wipe, bool complete_on_error);

// Coalesces frame writes. While a WriteBatch is alive (on the loop thread; nested batches join the
// outer one), write_frame keeps each frame for its link instead of starting a write of its own;
// when the outermost batch ends, the frames kept for each link leave in one write of several
// buffers, in the order write_frame was called. The byte stream on every link is exactly what one
// write per frame would have produced; only the number of system calls and TCP segments drops.
// Each frame still gets its own completion callback, with the status of the combined write.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
};
