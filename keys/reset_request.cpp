// The asking side of a key reset. This gateway wants a new chain for the direction in which the
// other gateway sends: it makes a one-time X25519 key pair, keeps it in the tunnel's store
// (rsa_keys_storage, row (DEST_IP, LOCAL_IP)) and sends the public key in an "nratc" request under
// its own sending chain of the reset's layer:
//
//   prefix (9: "vos_token" | "lrp_token") | token (16) | nonce (12) | sealed "nratc" + key (37 + 16)
//
// 90 bytes, a 93-byte frame. The reply ("rratc", handled in reset_handler.cpp) is awaited for
// 5000 ms; the reply timer then clears the pending flag so that the next trigger can ask again.
//
// Locking: the submitter holds the sending queue's mutex of the layer while the task runs.
#include <sodium.h>

#include <cstring>

#include "console/out.h"
#include "keys/common.h"
#include "keys/layer.h"
#include "keys/requests.h"
#include "link/connection.h"
#include "link/gateway.h"

namespace {

constexpr std::size_t kRequestPlaintext = 5 + crypto_box_PUBLICKEYBYTES;
static_assert(kRequestPlaintext == 37);

// The one-time key pair of a request. The secret key lives in memory only while the request is
// built; the store keeps it (encrypted) until the reply has been opened.
struct BoxKeyPair {
  unsigned char public_key[crypto_box_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_box_SECRETKEYBYTES];
  BoxKeyPair() { crypto_box_keypair(public_key, secret_key); }
  ~BoxKeyPair() {
    sodium_memzero(secret_key, sizeof secret_key);
    sodium_memzero(public_key, sizeof public_key);
  }
  BoxKeyPair(const BoxKeyPair&) = delete;
  BoxKeyPair& operator=(const BoxKeyPair&) = delete;
};

// Whether a request of this layer is still awaiting its reply. Once a request task has returned, a
// set pending flag always has its reply timer running, and the timer clears the flag. Closing a
// link stops the tunnel's timers, so a request outstanding at that moment would leave its flag set
// for good and refuse every later request of the tunnel, which could then never recover from a
// lost chain. A flag without its timer is such a leftover and is cleared here.
bool request_pending(GatewayConfig& c, const LayerRules& rules) {
  if (!(c.*rules.request_pending)) return false;
  if (c.timers_ready && !uv_is_active(reinterpret_cast<const uv_handle_t*>(&(c.*rules.reset_timer)))) {
    c.*rules.request_pending = false;
    return false;
  }
  return true;
}

void start_reply_timer(GatewayConfig* live, const LayerRules& rules) {
  // The timers belong to the live record and exist once the tunnel has adopted a link.
  if (live == nullptr || !live->timers_ready) return;
  uv_timer_start(&(live->*rules.reset_timer), rules.reply_timeout, kReplyTimeoutMs, 0);
}

struct RequestTask {
  const LayerRules* rules;
  GatewayConfig config;  // copy taken at submission; never used for libuv handles
  std::size_t index;     // layer 2: the record whose pending flag was set at submission

  void detach() {}

  void operator()() {
    run();
    rules->send_complete(config.LOCAL_IP, config.DEST_IP);
  }

  void run() {
    const LayerRules& s = *rules;
    GatewayConfig* live = s.pending_set_in_task ? first_with_pair(config) : record_at(index);
    auto give_up = [&] {
      if (live) live->*s.request_pending = false;
    };
    sqlite3* db = key_store(config.DB);
    if (db == nullptr) {
      if (!s.pending_set_in_task) give_up();
      return;
    }
    if (s.pending_set_in_task && live) live->*s.request_pending = true;
    BoxKeyPair pair;
    RatchetCPP state = read_state(db, s.get, config.LOCAL_IP, config.DEST_IP);
    if (!holds_chain(state)) {
      con_puts(s.request_chain_missing);
      give_up();
      return;
    }
    RatchetCPP next;
    if (!advance_sending(state, next)) {
      give_up();
      return;
    }
    save_rsa_keys_to_db(db, config.DEST_IP, config.LOCAL_IP, pair.public_key, pair.secret_key);
    uint8_t plaintext[kRequestPlaintext];
    std::memcpy(plaintext, "nratc", 5);
    std::memcpy(plaintext + 5, pair.public_key, sizeof pair.public_key);
    Frame frame;
    bool built;
    {
      MessageKey key(next);
      built = build_frame(s.prefix, next.validationCode, key, plaintext, sizeof plaintext, frame);
    }
    if (!built) {
      err_printf("Failed to allocate memory for 'message_with_prefix_and_security_byte'.\n");
      give_up();
      return;
    }
    if (config.link == nullptr) {
      err_printf("TCP handle is NULL.\n");
      give_up();
      return;
    }
    // A request that could not be written stays pending until its timer clears it.
    int rc = write_frame(config.link, std::move(frame.bytes), frame.length, on_write, nullptr, false, false);
    if (rc != 0) {
      err_printf("Write to destination: %s failed, reason: %s\n", config.DEST_IP, uv_strerror(rc));
      if (s.request_write_failure_unhealthy) clear_healthy(live);
    }
    if (s.timer_before_save) {
      start_reply_timer(live, s);
      s.save(db, next, config.LOCAL_IP, config.DEST_IP);
    } else {
      s.save(db, next, config.LOCAL_IP, config.DEST_IP);
      start_reply_timer(live, s);
    }
  }
};

// The reply did not come within 5000 ms.
void reply_timed_out(const LayerRules& rules, uv_timer_t* timer) {
  auto* owner = static_cast<GatewayConfig*>(timer->data);
  const long i = find_live_config(*owner);
  GatewayConfig* rec = i >= 0 ? &gatewayConfigs[static_cast<std::size_t>(i)] : owner;
  rec->*rules.request_pending = false;
  uv_timer_stop(timer);
  // A tunnel still waiting drops every data message silently, so no new refused token will ever
  // ask again: without a new request it would stay broken until the link is set up anew. The
  // request is made again at layer 1, which escalates to layer 2 wherever a layer-1 chain is found
  // broken on either side.
  if (rec->waiting && rec->link != nullptr) generate_and_send_key(rec->link, rec->DEST_IP, rec->LOCAL_IP, rec);
}

}  // namespace

void generate_and_send_key(uv_tcp_t*, const char*, const char*, GatewayConfig* config) {
  if (config == nullptr) return;
  if (request_pending(*config, kLayer1) || request_pending(*config, kLayer2) || config->layer1_reply_busy) return;
  sending_layer1.submit(config->LOCAL_IP, config->DEST_IP, RequestTask{&kLayer1, *config, 0});
}

void generate_and_send_key_lrp(uv_tcp_t*, const char*, const char*, std::size_t index) {
  GatewayConfig* c = record_at(index);
  if (c == nullptr) return;
  if (request_pending(*c, kLayer2) || c->layer2_reply_busy) return;
  c->layer2_request_pending = true;
  sending_layer2.submit(c->LOCAL_IP, c->DEST_IP, RequestTask{&kLayer2, *c, index});
}

void vos_time_out(uv_timer_t* timer) { reply_timed_out(kLayer1, timer); }
void lrp_time_out(uv_timer_t* timer) { reply_timed_out(kLayer2, timer); }
