// The connection test: a "vos_token" message with the plaintext "ccont" under this side's layer-1
// sending chain; the other gateway answers "conok" under its own, and this side prints
// "Connection to: <DEST_IP> ok" when the answer verifies. No timeout: a lost test is silent.
//
//   "vos_token" (9) | token (16) | nonce (12) | sealed "ccont" (5 + 16): 58 bytes, a 61-byte frame
//
// The test runs on the layer-1 sending queue of its pair, so it never interleaves with a layer-1
// reset request of the same pair.
#include <cstring>

#include "console/out.h"
#include "keys/common.h"
#include "keys/layer.h"
#include "keys/requests.h"
#include "keys/token_task.h"
#include "link/connection.h"

namespace {

struct ConnectionTestTask {
  GatewayConfig config;

  void detach() {}

  void operator()() {
    run();
    on_db_read_complete_send_layer1(config.LOCAL_IP, config.DEST_IP);
  }

  void run() {
    sqlite3* db = key_store(config.DB);
    if (db == nullptr) return;
    RatchetCPP state = read_state(db, get_ratc_from_db_layer1, config.LOCAL_IP, config.DEST_IP);
    if (!holds_chain(state)) {
      con_puts("Error: database error in 'connection check'. Operation was aborted.");
      return;
    }
    RatchetCPP next;
    if (!advance_sending(state, next)) return;
    Frame frame;
    bool built;
    {
      MessageKey key(next);
      built = build_frame(kLayer1.prefix, next.validationCode, key, reinterpret_cast<const uint8_t*>("ccont"), 5,
                          frame);
    }
    if (!built) {
      err_printf("Failed to allocate memory for 'message_with_prefix_and_security_byte'.\n");
      return;
    }
    if (config.link == nullptr) {
      err_printf("TCP handle is NULL.\n");
      return;
    }
    int rc = write_frame(config.link, std::move(frame.bytes), frame.length, on_write, nullptr, false, false);
    if (rc != 0) err_printf("Write to destination: %s failed, reason: %s\n", config.DEST_IP, uv_strerror(rc));
    save_ratc_to_db_layer1(db, next, config.LOCAL_IP, config.DEST_IP);
  }
};

}  // namespace

void connection_check(uv_tcp_t*, const char*, const char*, GatewayConfig* config) {
  if (config == nullptr || config->layer1_reply_busy) return;
  sending_layer1.submit(config->LOCAL_IP, config->DEST_IP, ConnectionTestTask{*config});
}

void answer_connection_check(const TokenContext& t) {
  const GatewayConfig& c = t.config;
  RatchetCPP state = read_state(t.db, get_ratc_from_db_layer1, c.LOCAL_IP, c.DEST_IP);
  if (!holds_chain(state)) {
    con_puts("Error: Incorrect token in 'vos_token' message. Operation was aborted.");
    generate_and_send_key_lrp(c.link, c.DEST_IP, c.LOCAL_IP, t.index);
    return;
  }
  RatchetCPP next;
  if (!advance_sending(state, next)) return;
  // The state is stored once the reply has been handed to the link, also when its write could
  // not be started (the other side then finds the next token out of step and asks for a reset).
  if (!send_reply(t, next, reinterpret_cast<const uint8_t*>("conok"), 5)) return;
  save_ratc_to_db_layer1(t.db, next, c.LOCAL_IP, c.DEST_IP);
}

void confirm_connection(const TokenContext& t) { con_printf("Connection to: %s ok\n", t.config.DEST_IP); }
