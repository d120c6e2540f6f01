// The rekey tick and the ratchet turn. Every tick of a tunnel's rekey timer either turns the
// layer-0 sending chain by one block, announced to the other gateway by a turn message, or, once
// 8 hours have passed since the link came up or since the last scheduled reset, asks for a
// layer-1 reset instead.
//
// Turn message: the layout of a data message whose packet is the 11 bytes "turn_ratc_f":
//   token (16) | nonce (12) | sealed "turn_ratc_f" with its tag (27): 55 bytes, a 58-byte frame
// The receiving path advances its chain by the same block and writes nothing to the TUN device.
//
// Locking: the submitter holds sending_layer0.mutex while the task runs; the send cache's mutex is
// taken only around the read and around the write of the entry.
#include "keys/turn.h"

#include <cstring>

#include "console/out.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "keys/clock.h"
#include "keys/common.h"
#include "keys/requests.h"
#include "keys/tick.h"
#include "link/connection.h"
#include "tunnel/queues.h"

RekeyClockSource rekey_clock_source = nullptr;

uint64_t rekey_now_ms() { return rekey_clock_source ? rekey_clock_source() : uv_hrtime() / 1000000; }

TickAction decide_tick(const TickInput& in) {
  if (!in.link_present || in.reply_busy) return TickAction::Nothing;
  // The clock is monotonic; a "now" before the mark (a replaced clock) counts as no time passed.
  const uint64_t since = in.now_ms >= in.last_layer1_reset_ms ? in.now_ms - in.last_layer1_reset_ms : 0;
  if (since <= kTurnWindowMs) return in.healthy && !in.waiting ? TickAction::Turn : TickAction::Nothing;
  return TickAction::Layer1Reset;
}

namespace {

constexpr char kTurnPlaintext[] = "turn_ratc_f";
constexpr std::size_t kTurnPlaintextSize = sizeof kTurnPlaintext - 1;
static_assert(kTurnPlaintextSize == 11);

struct TurnTask {
  GatewayConfig config;  // copy taken at submission; never used for libuv handles

  void detach() {}

  void operator()() {
    run();
    on_db_read_complete_send_layer0(config.LOCAL_IP, config.DEST_IP);
  }

  void run() {
    RatchetCache* cache = send_cache(config.DB);
    if (cache == nullptr) return;
    const PairKey pair_key(config.LOCAL_IP, config.DEST_IP);
    const std::string_view pair = pair_key.view();
    ScratchState scratch;
    RatchetCPP& state = *scratch;
    if (!load_cached_state(*cache, pair, state)) return;
    if (!holds_chain(state)) {
      err_printf("Source does not have registered blockchain, aborting...\n");
      handle_block(config.LOCAL_IP);
      return;
    }
    RatchetCPP next;
    if (!advance_sending(state, next)) return;
    Frame frame;
    bool built;
    {
      MessageKey key(next);
      built = build_frame({}, next.validationCode, key, reinterpret_cast<const uint8_t*>(kTurnPlaintext),
                          kTurnPlaintextSize, frame);
    }
    if (!built) {
      err_printf("Failed to allocate memory.\n");
      return;
    }
    handleOutgoingDataBlockchain(config.LOCAL_IP, config.DEST_IP, frame.bytes.get() + frame.ciphertext_offset,
                                 frame.ciphertext_length);
    if (config.link == nullptr) {
      err_printf("TCP handle is NULL.\n");
      return;
    }
    // The advanced chain is cached before the write starts: a frame that then fails to go out has
    // still used its block, and the other side's next check asks for a reset.
    cache_rewrap(*cache, pair, next);
    int rc = write_frame(config.link, std::move(frame.bytes), frame.length, on_write, nullptr, false, false);
    if (rc != 0) err_printf("Write to destination: %s failed, reason: %s\n", config.DEST_IP, uv_strerror(rc));
  }
};

}  // namespace

void turn_ratchet(const char*, const char*, GatewayConfig* config) {
  if (config == nullptr || config->layer1_reply_busy || !config->healthy || config->waiting) return;
  sending_layer0.submit(config->LOCAL_IP, config->DEST_IP, TurnTask{*config});
}

void check_traffic_and_send_key_callback(uv_timer_t* timer) {
  auto* config = static_cast<GatewayConfig*>(timer->data);
  if (config->link == nullptr) {
    con_puts("LAN1 TCP is NULL, aborting re-key");
    return;
  }
  const uint64_t now = rekey_now_ms();
  const TickInput in{true, config->layer1_reply_busy, config->healthy, config->waiting, now,
                     config->last_layer1_reset_ms};
  switch (decide_tick(in)) {
    case TickAction::Nothing:
      return;
    case TickAction::Turn:
      turn_ratchet(config->LOCAL_IP, config->DEST_IP, config);
      return;
    case TickAction::Layer1Reset:
      generate_and_send_key(config->link, config->DEST_IP, config->LOCAL_IP, config);
      config->last_layer1_reset_ms = now;  // whether or not the request was sent
      return;
  }
}
