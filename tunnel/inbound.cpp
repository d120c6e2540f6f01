// The road of one inbound message: the frame reader hands a complete body to handle_on_read,
// which sends key-management messages to their handlers and submits everything else (data and
// turn messages) as a receive task on the pair's layer-0 receiving queue. The task verifies the
// block token against the cached receive state (VerifyAndUpdateBlock yields the same per-message
// key the sender used), records the sealed bytes in the incoming audit file, opens the payload,
// caches the advanced state, and writes the packet, readdressed to the tunnel's own pair with its
// checksums recomputed, into the TUN device.
//
// Locking: the submitter holds receiving_layer0.mutex while the task runs; the task takes the
// receive cache's mutex only around its read and its write; wait_mutex only around `waiting`.
#include "tunnel/inbound.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/kestrune.h"
#include "console/console_state.h"
#include "console/out.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "keys/handlers.h"
#include "keys/requests.h"
#include "link/wire.h"
#include "store/ratchet.h"
#include "tunnel/checksum.h"
#include "tunnel/host_config.h"
#include "tunnel/queues.h"
#include "tunnel/sealing.h"
#include "tunnel/status.h"
#include "tunnel/tun_io.h"

namespace {

alignas(16) uint8_t plaintext_buffer[kMaxBody];

// The live record of the tunnel a copy was taken from (found by position; the list does not change
// while a read is handled).
GatewayConfig* live_record(std::size_t index) { return index < gatewayCount ? &gatewayConfigs[index] : nullptr; }

// The end of a packet's delivery, once its write to the TUN device has been made (at once, or
// with the rest of the link read's packets).
void on_tun_written(std::size_t index, std::size_t length, ssize_t result) {
  if (result < 0) {
    errno = static_cast<int>(-result);
    err_perror("Error Writing to TUN interface");
  } else if (GatewayConfig* live = live_record(index)) {
    status_note_received(*live, length);
  }
}

void note_refused(std::size_t index) {
  if (GatewayConfig* live = live_record(index)) status_note_refused(*live);
}

void request_layer1_reset(std::size_t index, const GatewayConfig& copy) {
  // The live record, not the copy: its pending flags are current, so a burst of refused frames
  // asks once.
  GatewayConfig* live = live_record(index);
  GatewayConfig* target = live ? live : const_cast<GatewayConfig*>(&copy);
  generate_and_send_key(target->link, target->DEST_IP, target->LOCAL_IP, target);
}

struct ReceiveTask {
  GatewayConfig config;
  std::size_t index;
  const uint8_t* body;
  std::size_t length;
  char token[kTokenSize + 1];
  std::vector<uint8_t> owned;

  void detach() {
    owned.assign(body, body + length);
    body = owned.data();
  }

  void operator()() {
    run();
    on_db_read_complete_receive_layer0(config.DEST_IP, config.LOCAL_IP);
  }

  void run() {
    RatchetCache* cache = receive_cache(config.DB);
    if (!cache) return;
    const PairKey pair_key(config.DEST_IP, config.LOCAL_IP);
    const std::string_view pair = pair_key.view();
    ScratchState scratch;
    RatchetCPP& state = *scratch;
    if (!load_cached_state(*cache, pair, state)) return;
    if (!state.isValid || state.handshakeKey == "/0") {
      err_printf("Source does not have registered blockchain, aborting...\n");
      request_layer1_reset(index, config);
      handle_block(config.PROXY_IP);
      note_refused(index);
      return;
    }
    state.getsymKey = true;
    ScratchState advanced;
    RatchetCPP& next = *advanced;
    CPPKestrune::VerifyAndUpdateBlockInto(state, token, next);
    if (!next.isValid) {
      if (allow_print) con_printf("Error: Incorrect token from: %s.\n", config.DEST_IP);
      request_layer1_reset(index, config);
      handle_block(config.PROXY_IP);
      note_refused(index);
      if (GatewayConfig* live = live_record(index)) {
        std::lock_guard<std::mutex> lock(wait_mutex);
        live->waiting = true;
      }
      return;
    }
    if (GatewayConfig* live = live_record(index)) status_note_verified(*live);
    uint8_t key[32];
    std::memcpy(key, next.symKey.data(), sizeof key);
    int64_t opened = -1;
    const bool has_nonce = length >= kTokenSize + kNonceSize;
    if (has_nonce) {
      // A body of 17 to 27 bytes has no complete nonce and nothing to open: refused like a payload
      // that fails to open, without reading past it.
      const uint8_t* nonce = body + kTokenSize;
      const uint8_t* sealed = nonce + kNonceSize;
      const std::size_t sealed_len = length - kTokenSize - kNonceSize;
      handleIncomingDataBlockchain(config.DEST_IP, config.LOCAL_IP, sealed, sealed_len);
      opened = decryptWithChaCha20Poly1305(sealed, sealed_len, nonce, key, plaintext_buffer);
    }
    sodium_memzero(key, sizeof key);
    sodium_memzero(next.symKey.data(), std::min<std::size_t>(32, next.symKey.size()));
    if (opened < 0) {
      con_puts("Error: Decryption failed. Operation was aborted.");
      handle_block(config.PROXY_IP);
      note_refused(index);
      return;
    }
    cache_rewrap(*cache, pair, next);
    const std::size_t n = static_cast<std::size_t>(opened);
    if (n == 11 && std::memcmp(plaintext_buffer, "turn_ratc", 9) == 0) {
      sodium_memzero(plaintext_buffer, n);
      return;  // a ratchet turn: its only effect is the advance just cached
    }
    rewrite_inbound_packet(plaintext_buffer, n, config.DEST_IP, config.LOCAL_IP);
    tun_io::write_packet(tun_fd, plaintext_buffer, n, on_tun_written, index);
    sodium_memzero(plaintext_buffer, n);
  }
};

}  // namespace

void handle_on_read(ClientData* client, const GatewayConfig& config, std::size_t index) {
  const uint8_t* b = client->buffer;
  const std::size_t s = client->expected_length;
  if (s >= kPrefixSize && std::memcmp(b, "vos_token", kPrefixSize) == 0) {
    operate_on_vos_token(b + kPrefixSize, s - kPrefixSize, index);
    return;
  }
  if (s >= kPrefixSize && std::memcmp(b, "lrp_token", kPrefixSize) == 0) {
    operate_on_lrp_token(b + kPrefixSize, s - kPrefixSize, index);
    return;
  }
  // A key reset is in progress: data is dropped silently. The live flag is tested too, because a
  // token refused earlier in this same read set it after the copy was taken; without it every
  // later frame of the read would fail verification and count against the other gateway.
  const GatewayConfig* live = live_record(index);
  if (config.waiting || (live && live->waiting)) return;
  if (s <= kTokenSize) {
    con_puts("Data packet from LAN1 is too small to contain a token. Blocking...");
    handle_block(config.PROXY_IP);
    note_refused(index);
    return;
  }
  ReceiveTask task{config, index, b, s, {}, {}};
  std::size_t t = 0;
  while (t < kTokenSize && b[t] != 0) {
    task.token[t] = static_cast<char>(b[t]);
    ++t;
  }
  task.token[t] = '\0';
  if (t == 0) {
    con_puts("Error: No token. Operation was aborted.");
    handle_block(config.PROXY_IP);
    note_refused(index);
    return;
  }
  receiving_layer0.submit(config.DEST_IP, config.LOCAL_IP, std::move(task));
}
