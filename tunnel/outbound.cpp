// The road of one outbound packet: the TUN poll reads it into one static buffer; packet_handler
// finds the tunnel whose LOCAL_IP and DEST_IP are the packet's source and destination and submits a
// send task on that pair's layer-0 sending queue. The task unwraps the cached send state, turns it
// by one block (AddBlock gives the block token and the per-message key), seals the packet straight
// into the frame buffer, records the sealed bytes in the outgoing audit file, writes the frame on
// the link and caches the advanced state.
//
// Data message body: token (16) | nonce (12) | packet sealed with its tag (n + 16).
//
// Locking: the submitter holds sending_layer0.mutex while the task runs; the task takes the send
// cache's mutex only around its read and its write; health_mutex only around clearing `healthy`.
#include "tunnel/outbound.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cipher/kestrune.h"
#include "console/console_state.h"
#include "console/gateway_config.h"
#include "console/out.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "link/connection.h"
#include "link/wire.h"
#include "store/ratchet.h"
#include "tunnel/queues.h"
#include "tunnel/tun_io.h"
#include "tunnel/sealing.h"
#include "tunnel/status.h"

namespace {

// The packet's source and destination as the configurations write them: dotted IPv4, or eight
// groups of four lowercase hex digits (IPv6 is never compressed here).
struct AddressTexts {
  char source[46];
  char destination[46];
};

bool packet_addresses(const uint8_t* p, std::size_t n, int version, AddressTexts& out) {
  if (version == 4) {
    if (n < 20) return false;
    // "%d.%d.%d.%d", written by hand: this runs for every packet.
    auto dotted = [](const uint8_t* a, char* o) {
      for (int i = 0; i < 4; ++i) {
        const unsigned v = a[i];
        if (v >= 100) *o++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *o++ = static_cast<char>('0' + v / 10 % 10);
        *o++ = static_cast<char>('0' + v % 10);
        *o++ = i < 3 ? '.' : '\0';
      }
    };
    dotted(p + 12, out.source);
    dotted(p + 16, out.destination);
    return true;
  }
  if (n < 40) return false;
  auto full6 = [](const uint8_t* a, char* o) {
    static const char hex[] = "0123456789abcdef";
    for (int g = 0; g < 8; ++g) {
      for (int b = 0; b < 2; ++b) {
        *o++ = hex[a[2 * g + b] >> 4];
        *o++ = hex[a[2 * g + b] & 15];
      }
      *o++ = g < 7 ? ':' : '\0';
    }
  };
  full6(p + 8, out.source);
  full6(p + 24, out.destination);
  return true;
}

void clear_health(std::size_t index) {
  if (index >= gatewayCount) return;
  std::lock_guard<std::mutex> lock(health_mutex);
  gatewayConfigs[index].healthy = false;
}

// One send task: owns a copy of the tunnel's record and (once detached) the packet bytes.
struct SendTask {
  GatewayConfig config;
  std::size_t index;
  const uint8_t* packet;
  std::size_t length;
  std::vector<uint8_t> owned;

  void detach() {
    owned.assign(packet, packet + length);
    packet = owned.data();
  }

  void operator()() {
    run();
    on_db_read_complete_send_layer0(config.LOCAL_IP, config.DEST_IP);
  }

  void run() {
    RatchetCache* cache = send_cache(config.DB);
    if (!cache) return;
    const PairKey pair_key(config.LOCAL_IP, config.DEST_IP);
    const std::string_view pair = pair_key.view();
    ScratchState scratch;
    RatchetCPP& state = *scratch;
    if (!load_cached_state(*cache, pair, state)) return;
    if (!state.isValid || state.handshakeKey == "/0") {
      err_printf("Source does not have registered blockchain, aborting...\n");
      handle_block(config.LOCAL_IP);
      return;
    }
    state.getsymKey = true;
    ScratchState advanced;
    RatchetCPP& next = *advanced;
    CPPKestrune::AddBlockInto(state, next);
    const std::string& token = next.validationCode;
    if (token.size() > kTokenSize) {
      err_printf("Validation code is too large!\n");
      return;
    }
    const std::size_t body = token.size() + kNonceSize + length + kTagSize;
    const std::size_t frame_len = kHeaderSize + body;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[frame_len]);
    uint8_t key[32];
    std::memcpy(key, next.symKey.data(), sizeof key);
    bool sealed = frame && seal_into(frame.get() + kHeaderSize + token.size() + kNonceSize,
                                     frame.get() + kHeaderSize + token.size(), packet, length, key);
    sodium_memzero(key, sizeof key);
    sodium_memzero(next.symKey.data(), std::min<std::size_t>(32, next.symKey.size()));
    if (!frame) {
      err_printf("Failed to allocate memory.\n");
      return;
    }
    if (!sealed) return;
    const uint8_t* ciphertext = frame.get() + kHeaderSize + token.size() + kNonceSize;
    handleOutgoingDataBlockchain(config.LOCAL_IP, config.DEST_IP, ciphertext, length + kTagSize);
    put_frame_header(frame.get(), body);
    std::memcpy(frame.get() + kHeaderSize, token.data(), token.size());
    if (!config.link) {
      err_printf("TCP handle of: %s is NULL.\n", config.DEST_IP);
      clear_health(index);
      return;
    }
    int rc = write_frame(config.link, std::move(frame), frame_len, on_write, nullptr, false, true);
    if (rc != 0) {
      err_printf("Write to destination: %s failed, reason: %s\n", config.DEST_IP, uv_strerror(rc));
      clear_health(index);
    } else if (index < gatewayCount) {
      status_note_sent(gatewayConfigs[index], length);
    }
    cache_rewrap(*cache, pair, next);
  }
};

// Packets read per readiness event at most, each into its own buffer.
constexpr int kTunBatch = tun_io::kMaxReads;
alignas(16) uint8_t tun_buffers[kTunBatch][kTunReadSize];
// Reads asked for in the first round of the next event: a little more than the last event found
// (a read that finds nothing costs little inside a batch, a second round a system call).
int tun_reads_wanted = 2;
// When the last readiness event had been handled (monotonic ns). A device that has been quiet for
// a millisecond since gets one plain read, as a lone packet on an idle tunnel arrives: no batch to
// set up and no second read to find the device empty. The poll is level-triggered, so a burst
// that follows is read on the next iteration, in batches again.
constexpr uint64_t kQuietNs = 1000000;
uint64_t last_tun_event_end_ns = 0;

}  // namespace

void packet_handler(const uint8_t* packet, std::size_t length) {
  const int version = packet[0] >> 4;
  AddressTexts a;
  if ((version != 4 && version != 6) || !packet_addresses(packet, length, version, a)) {
    if (allow_print) con_puts("Unknown IP version");
    return;
  }
  std::size_t index = 0;
  for (; index < gatewayCount; ++index) {
    const GatewayConfig& c = gatewayConfigs[index];
    if (std::strcmp(c.LOCAL_IP, a.source) == 0 && std::strcmp(c.DEST_IP, a.destination) == 0) break;
  }
  if (index == gatewayCount) {
    if (allow_print)
      con_printf(version == 4 ? "Packet from unknown IPV4 device: %s dropping.\n"
                              : "Packet from unknown IPV6 device: %s dropping.\n",
                 a.source);
    return;
  }
  GatewayConfig& live = gatewayConfigs[index];
  if (live.layer1_reply_busy) return;
  if (live.DEST_IP[0] == '\0' || live.PROXY_IP[0] == '\0') {
    con_puts("Warning: Gateway config does not look correct");
    con_printf("Local IP: %s\n", live.LOCAL_IP);
    con_printf("Other Vek Gateway IP: %s\n", live.PROXY_IP);
    return;
  }
  if (!live.healthy || live.waiting) return;
  const std::size_t backlog = link_backlog(live.link);
  if (backlog > (live.backlog_dropping ? kMaxLinkBacklog / 2 : kMaxLinkBacklog)) {
    // Dropped before any ratchet step or audit record, as a full router queue drops: the hosts'
    // own protocols slow down, and nothing on the wire or in the files shows a gap.
    if (!live.backlog_dropping)
      err_printf("The link to the other Vek Gateway %s is not taking data; packets for %s are dropped until it does.\n",
                 live.PROXY_IP, live.DEST_IP);
    live.backlog_dropping = true;
    return;
  }
  live.backlog_dropping = false;
  sending_layer0.submit(live.LOCAL_IP, live.DEST_IP, SendTask{live, index, packet, length, {}});
}

void on_tun_read(uv_poll_t* handle, int status, int events) {
  if (status < 0) {
    err_printf("Poll error: %s\n", uv_strerror(status));
    return;
  }
  if (!(events & UV_READABLE)) return;
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle->data));
  // Up to kTunBatch packets per readiness event, each handled on its own exactly as a lone one
  // (own task, own frame, own audit record, in read order). Their frames leave in one write per
  // link when the batch ends, after their audit records have gone to the files in one write per
  // file. The bound keeps the loop fair: the poll is level-triggered, so packets left in the
  // device are read on the next iteration, after the console and timers.
  const bool quiet = uv_hrtime() - last_tun_event_end_ns >= kQuietNs;
  struct StampEnd {
    ~StampEnd() { last_tun_event_end_ns = uv_hrtime(); }  // after the batches below have ended
  } stamp_end;
  // The lone packet of a quiet device is not held back: its task appends the record, writes the
  // frame and caches the advanced state in turn, the state's wrapping after the frame has left.
  std::optional<WriteBatch> frames;
  std::optional<AuditBatch> audit;  // ends first: records reach the files before frames leave
  if (!quiet) {
    frames.emplace();
    audit.emplace();
  }
  int handled = 0;
  int want = quiet ? 1 : tun_reads_wanted;
  bool drained = false;
  while (!drained && handled < kTunBatch) {
    ssize_t results[kTunBatch];
    const int filled =
        tun_io::read_packets(fd, tun_buffers[0], kTunReadSize, std::min(want, kTunBatch - handled), results);
    for (int i = 0; i < filled; ++i) {
      const ssize_t n = results[i];
      if (n > 0) {
        packet_handler(tun_buffers[i], static_cast<std::size_t>(n));
        ++handled;
        continue;
      }
      drained = true;
      if (n == -EAGAIN || n == -EWOULDBLOCK) {
        // Only a readiness event with nothing to read is worth reporting; a drained device after
        // a packet is the normal end of a batch.
        if (handled == 0 && i == filled - 1)
          err_printf("Temporary read error from tun: %s\n", std::strerror(-static_cast<int>(n)));
      } else if (n < 0) {
        err_printf("Read error from tun: %s\n", std::strerror(-static_cast<int>(n)));
        uv_poll_stop(handle);
        return;
      }
    }
    if (quiet) break;
    want = std::min(2 * want, kTunBatch);
  }
  tun_reads_wanted = std::clamp(handled + 1, 2, kTunBatch);
}
