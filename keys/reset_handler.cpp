// The receiving side of every "vos_token" (layer 1) and "lrp_token" (layer 2) message:
//
//   prefix (9) | token (16) | nonce (12) | sealed plaintext with its tag
//
// The token is verified against the tunnel's receiving chain of the message's layer, the verified
// chain is written back, the ciphertext is audited and opened, and the first 5 plaintext bytes
// select the command: nratc (a request for a new chain for the direction in which this gateway
// sends), rratc (the reply to this gateway's own request), and at layer 1 only ccont / conok (the
// connection test, connection_test.cpp) and blist / confi (notices).
//
// A broken layer-1 chain (no receiving row, or a token that does not verify) asks the other
// gateway for a layer-2 reset, which renews all three layers of that direction; a broken layer-2
// chain asks for nothing more.
//
// Locking: the submitter holds the receiving queue's mutex of the layer while the task runs;
// wait_mutex and health_mutex only around their flags; the send cache's mutex only while its entry
// is replaced.
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cipher/kestrune.h"
#include "cipher/pairing.h"
#include "console/out.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "keys/common.h"
#include "keys/handlers.h"
#include "keys/requests.h"
#include "keys/token_task.h"
#include "link/connection.h"
#include "link/wire.h"
#include "tunnel/sealing.h"
#include "tunnel/status.h"

namespace {

constexpr std::size_t kCommandSize = 5;
constexpr std::size_t kRequestPlaintext = kCommandSize + crypto_box_PUBLICKEYBYTES;  // 37
constexpr uint64_t kMaxFrameLength = 65535;

struct TokenTask {
  const LayerRules* rules;
  GatewayConfig config;
  std::size_t index;
  char token[kTokenSize + 1];
  const uint8_t* body;  // the message after its prefix, token field included
  std::size_t length;
  std::vector<uint8_t> owned;

  void detach() {
    owned.assign(body, body + length);
    body = owned.data();
  }

  void operator()() {
    run();
    rules->receive_complete(config.DEST_IP, config.LOCAL_IP);
  }

  void run();
};

void TokenTask::run() {
  const LayerRules& s = *rules;
  sqlite3* db = key_store(config.DB);
  if (db == nullptr) return;
  GatewayConfig* live = record_at(index);
  RatchetCPP state = read_state(db, s.get, config.DEST_IP, config.LOCAL_IP);
  if (!holds_chain(state)) {
    con_puts(s.receive_chain_missing);
    if (s.escalates) generate_and_send_key_lrp(config.link, config.DEST_IP, config.LOCAL_IP, index);
    handle_block(config.PROXY_IP);
    return;
  }
  state.getsymKey = true;
  RatchetCPP next = CPPKestrune::VerifyAndUpdateBlock(state, token);
  if (!next.isValid) {
    con_printf("Error: Incorrect %s token from: %s.\n", s.bad_token_kind, config.DEST_IP);
    set_waiting(live, true);
    if (s.escalates) generate_and_send_key_lrp(config.link, config.DEST_IP, config.LOCAL_IP, index);
    handle_block(config.PROXY_IP);
    return;
  }
  s.save(db, next, config.DEST_IP, config.LOCAL_IP);
  MessageKey key(next);
  // A body of 17 to 27 bytes has no complete nonce: refused like a payload that does not open,
  // without an audit record and without reading past the body.
  if (length < kTokenSize + kNonceSize) {
    handle_block(config.PROXY_IP);
    return;
  }
  const uint8_t* nonce = body + kTokenSize;
  const uint8_t* sealed = nonce + kNonceSize;
  const std::size_t sealed_len = length - kTokenSize - kNonceSize;
  handleIncomingDataBlockchain(config.DEST_IP, config.LOCAL_IP, sealed, sealed_len);
  SecretBuffer plaintext(sealed_len);
  const int64_t opened = decryptWithChaCha20Poly1305(sealed, sealed_len, nonce, key.data(), plaintext.data());
  if (opened < 0 || static_cast<std::size_t>(opened) < s.min_plaintext) {
    handle_block(config.PROXY_IP);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(opened);
  const TokenContext t{s, config, index, live, db};
  const uint8_t* p = plaintext.data();
  auto is = [&](const char* command) { return std::memcmp(p, command, kCommandSize) == 0; };
  if (is("nratc")) {
    answer_new_chain(t, p, n);
  } else if (is("rratc")) {
    install_new_chain(t, p, n);
  } else if (s.all_commands && is("ccont")) {
    answer_connection_check(t);
  } else if (s.all_commands && is("conok")) {
    confirm_connection(t);
  } else if (s.all_commands && is("blist")) {
    con_puts("Check blacklist");
  } else if (s.all_commands && is("confi")) {
    con_puts("Update config");
  } else {
    handle_block(config.PROXY_IP);
  }
}

void operate_on_token(const LayerRules& s, const uint8_t* data, std::size_t length, std::size_t index) {
  GatewayConfig* c = record_at(index);
  if (c == nullptr) return;
  if (length <= kTokenSize) {
    con_printf("Data packet from LAN1 with '%s' is too small to contain a token. Blocking...\n", s.prefix);
    handle_block(c->PROXY_IP);
    return;
  }
  if (data[0] == 0) {
    con_printf("Error: No token in '%s' message. Operation was aborted.\n", s.prefix);
    handle_block(c->PROXY_IP);
    return;
  }
  TokenTask task{&s, *c, index, {}, data, length, {}};
  std::memcpy(task.token, data, kTokenSize);
  task.token[kTokenSize] = '\0';
  s.receiving->submit(c->DEST_IP, c->LOCAL_IP, std::move(task));
}

// Clears the reply-busy flag of the live record on every way out of an nratc answer.
struct ReplyBusy {
  GatewayConfig* live;
  bool GatewayConfig::*flag;
  ReplyBusy(GatewayConfig* l, bool GatewayConfig::*f) : live(l), flag(f) {
    if (live) live->*flag = true;
  }
  ~ReplyBusy() {
    if (live) live->*flag = false;
  }
  ReplyBusy(const ReplyBusy&) = delete;
  ReplyBusy& operator=(const ReplyBusy&) = delete;
};

// Clears the request's pending flag on every way out of an rratc handling.
struct PendingDone {
  GatewayConfig* live;
  bool GatewayConfig::*flag;
  ~PendingDone() {
    if (live) live->*flag = false;
  }
};

}  // namespace

void operate_on_vos_token(const uint8_t* data, std::size_t length, std::size_t index) {
  operate_on_token(kLayer1, data, length, index);
}

void operate_on_lrp_token(const uint8_t* data, std::size_t length, std::size_t index) {
  operate_on_token(kLayer2, data, length, index);
}

bool send_reply(const TokenContext& t, RatchetCPP& next, const uint8_t* plaintext, std::size_t n) {
  if (message_length(t.rules.prefix, next.validationCode.size(), n) + 9 > kMaxFrameLength) {
    err_printf("Message length exceeds maximum limit for 2-byte length prefix.\n");
    return false;
  }
  Frame frame;
  bool built;
  {
    MessageKey key(next);
    built = build_frame(t.rules.prefix, next.validationCode, key, plaintext, n, frame);
  }
  if (!built) {
    err_printf("Failed to allocate memory.\n");
    return false;
  }
  if (t.config.link == nullptr) {
    err_printf("TCP handle is NULL.\n");
    sodium_memzero(frame.bytes.get(), frame.length);
    return false;
  }
  // Reply frames carry key-protected bytes: the completion wipes them.
  int rc = write_frame(t.config.link, std::move(frame.bytes), frame.length, on_write_nratc, t.live, true, true);
  if (rc != 0) {
    err_printf("Write to destination: %s failed, reason: %s\n", t.config.DEST_IP, uv_strerror(rc));
    clear_healthy(t.live);
  }
  return true;
}

// nratc: make a new chain for the direction in which this gateway sends, seal its chain code to
// the asker's one-time key, send it back under this side's sending chain of the layer, and install
// the chain as this side's sending chain (layer 0 and 1; layer 2 too for a layer-2 request).
// A reset completed on this side (a new chain installed): the time shows in status.json.
void note_reset(const TokenContext& t) {
  if (!t.live) return;
  if (t.rules.layer == 2) {
    status_note_layer2_reset(*t.live);
  } else {
    status_note_layer1_reset(*t.live);
  }
}

void answer_new_chain(const TokenContext& t, const uint8_t* plaintext, std::size_t n) {
  const LayerRules& s = t.rules;
  const GatewayConfig& c = t.config;
  set_waiting(t.live, true);
  ReplyBusy busy(t.live, s.reply_busy);
  if (n < kRequestPlaintext) {
    con_puts("Error: Data packet does not contain a complete public key.");
    return;  // `waiting` stays set
  }
  RatchetCPP chain = CPPKestrune::CreateChain();
  chain.isValid = true;
  const std::string& code = chain.recipientCode;
  SecretBuffer reply(kCommandSize + code.size() + crypto_box_SEALBYTES);
  std::memcpy(reply.data(), "rratc", kCommandSize);
  if (crypto_box_seal(reply.data() + kCommandSize, reinterpret_cast<const unsigned char*>(code.data()), code.size(),
                      plaintext + kCommandSize) != 0) {
    con_puts("Error: ECC encryption failed.");
    return;
  }
  RatchetCPP state = read_state(t.db, s.get, c.LOCAL_IP, c.DEST_IP);
  if (!holds_chain(state)) {
    if (s.escalates) {
      generate_and_send_key_lrp(c.link, c.DEST_IP, c.LOCAL_IP, t.index);
    } else {
      con_puts("Error: database error in 'lrp_token' message. Operation was aborted.");
    }
    return;
  }
  RatchetCPP next;
  if (!advance_sending(state, next)) return;
  if (!send_reply(t, next, reply.data(), reply.size())) return;
  // Installed whether or not the write started: the asker's own timer and a later request take
  // care of a reply that never arrived. The state advanced for the reply itself is not stored.
  if (RatchetCache* cache = send_cache(c.DB)) cache_write(*cache, std::string(c.LOCAL_IP) + c.DEST_IP, wrap_state(chain));
  save_ratc_to_db(t.db, chain, c.LOCAL_IP, c.DEST_IP);
  save_ratc_to_db_layer1(t.db, chain, c.LOCAL_IP, c.DEST_IP);
  if (s.layer == 2) save_ratc_to_db_layer2(t.db, chain, c.LOCAL_IP, c.DEST_IP);
  note_reset(t);
  set_waiting(t.live, false);
}

// rratc: open the chain code with this side's stored one-time key pair and install the chain as
// the receiving chain of layers 0 and 1 (and 2 for a layer-2 reply). Handled whether or not the
// request is still pending, as long as the key pair is stored.
void install_new_chain(const TokenContext& t, const uint8_t* plaintext, std::size_t n) {
  const LayerRules& s = t.rules;
  const GatewayConfig& c = t.config;
  if (t.live && t.live->timers_ready) uv_timer_stop(&(t.live->*s.reset_timer));
  PendingDone done{t.live, s.request_pending};
  SecretBytes public_key, secret_key;
  begin_transaction(t.db);
  try {
    auto keys = get_rsa_keys_from_db(t.db, c.DEST_IP, c.LOCAL_IP);
    public_key = std::move(keys.first);
    secret_key = std::move(keys.second);
  } catch (const std::runtime_error& e) {
    commit_transaction(t.db);
    err_printf("%s\n", e.what());
    return;
  }
  commit_transaction(t.db);
  if (public_key.size() != crypto_box_PUBLICKEYBYTES || secret_key.size() != crypto_box_SECRETKEYBYTES) {
    err_printf("Error: Key sizes are incorrect.\n");
    return;
  }
  const uint8_t* sealed = plaintext + kCommandSize;
  const std::size_t sealed_len = n - kCommandSize;
  if (sealed_len < crypto_box_SEALBYTES) {
    con_puts("Error: ECC decryption failed.");
    return;
  }
  SecretBuffer opened(sealed_len - crypto_box_SEALBYTES);
  if (crypto_box_seal_open(opened.data(), sealed, sealed_len, public_key.data(), secret_key.data()) != 0) {
    con_puts("Error: ECC decryption failed.");
    return;
  }
  std::string code(opened.begin(), opened.end());
  GatewayConfig copy = c;
  GatewayConfig* target = t.live ? t.live : &copy;
  // The installers take the code by value and wipe their copy; this one is moved into it.
  if (s.layer == 2) {
    reratchet_code_lan1_lrp(std::move(code), target, c.DEST_IP, c.LOCAL_IP);
  } else {
    reratchet_code_lan1(std::move(code), target, c.DEST_IP, c.LOCAL_IP);
  }
  wipe_string(code);
  note_reset(t);
  delete_rsa_keys_from_db(t.db, c.DEST_IP, c.LOCAL_IP);
  removeFromBlacklist(c.PROXY_IP);
  set_waiting(t.live, false);
}
