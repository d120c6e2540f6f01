/*
 * Builds one paired tunnel for the dispatch fuzz target and restores it before each input. set_up
 * runs once: it opens store 0, creates its tables and audit files, and builds three peer sending
 * chains with this gateway's accepting ends, its own sending chain and a box key pair. It saves
 * these and installs a single gateway record. reset_fuzz_tunnel puts back the record, caches and
 * blacklist state. sealed_body and sealed_reply build inputs as the peer would send them, and
 * dispatch_body hands a body to handle_on_read.
 */
#include "fuzz/target_tunnel.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "cipher/kestrune.h"
#include "console/console_state.h"
#include "fuzz/target_env.h"
#include "fuzz/targets.h"
#include "guard/audit.h"
#include "guard/blacklist.h"
#include "keys/common.h"
#include "link/connection.h"
#include "link/gateway.h"
#include "link/wire.h"
#include "store/db.h"
#include "tunnel/host_config.h"
#include "tunnel/inbound.h"
#include "tunnel/queues.h"

namespace {

constexpr const char* kDbKey = "0123456789abcdefghijklmnopqrstuv";

struct Pairing {
  GatewayConfig record;
  RatchetCPP peer_sends[3];  // the other gateway's sending chain of each layer
  RatchetCPP accepts[3];     // this gateway's accepting end of each of them
  RatchetCPP sends;          // this gateway's own sending chain (all layers)
  std::string wrapped_receive;
  std::string wrapped_send;
  unsigned char box_public[crypto_box_PUBLICKEYBYTES];
  unsigned char box_secret[crypto_box_SECRETKEYBYTES];
};

Pairing& pairing() {
  static Pairing p;
  return p;
}

// The sending chain is saved under local to dest in all three layer tables, and each accepting end
// under dest to local in its own layer's table. The key-pair row is deleted before it is saved
// again.
void save_rows(sqlite3* db, const Pairing& p) {
  save_ratc_to_db(db, p.sends, kFuzzLocal, kFuzzDest);
  save_ratc_to_db_layer1(db, p.sends, kFuzzLocal, kFuzzDest);
  save_ratc_to_db_layer2(db, p.sends, kFuzzLocal, kFuzzDest);
  save_ratc_to_db(db, p.accepts[0], kFuzzDest, kFuzzLocal);
  save_ratc_to_db_layer1(db, p.accepts[1], kFuzzDest, kFuzzLocal);
  save_ratc_to_db_layer2(db, p.accepts[2], kFuzzDest, kFuzzLocal);
  delete_rsa_keys_from_db(db, kFuzzDest, kFuzzLocal);
  save_rsa_keys_to_db(db, kFuzzDest, kFuzzLocal, p.box_public, p.box_secret);
}

void set_up() {
  fuzz_require(sodium_init() >= 0, "libsodium starts");
  fuzz_workdir();
  Pairing& p = pairing();
  sqlite3*& db = *store_slot(0);
  open_encrypted_db(db, "kestrune_gateway_db0", kDbKey);
  fuzz_require(db != nullptr, "the store opens");
  // Nothing here needs to survive a crash; every message rewrites rows, so keep the writes cheap.
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  create_ratc_table(db);
  create_ratc_layer1_table(db);
  create_ratc_layer2_table(db);
  create_rsa_keys_storage_table(db);
  checkAndCreateFile(std::string(kFuzzDest) + "_" + kFuzzLocal + "_Incoming_Data");
  checkAndCreateFile(std::string(kFuzzLocal) + "_" + kFuzzDest + "_Outgoing_Data");

  layer1Key.assign(32, '\0');
  randombytes_buf(layer1Key.data(), layer1Key.size());
  for (int layer = 0; layer < 3; ++layer) {
    p.peer_sends[layer] = CPPKestrune::CreateChain();
    p.peer_sends[layer].isValid = true;
    // Each accepting end is built from its peer chain's recipient code, as a received code would
    // be.
    p.accepts[layer] = CPPKestrune::AddChain(p.peer_sends[layer].recipientCode);
    p.accepts[layer].isValid = true;
  }
  p.sends = CPPKestrune::CreateChain();
  p.sends.isValid = true;
  // Only layer 0's accepting end and the sending chain are wrapped, for the caches that every
  // reset refills.
  p.wrapped_receive = wrap_state(p.accepts[0]);
  p.wrapped_send = wrap_state(p.sends);
  crypto_box_keypair(p.box_public, p.box_secret);

  GatewayConfig c = GatewayConfig::zeroed();
  std::snprintf(c.PROXY_IP, sizeof c.PROXY_IP, "%s", kFuzzProxy);
  std::snprintf(c.LOCAL_IP, sizeof c.LOCAL_IP, "%s", kFuzzLocal);
  std::snprintf(c.DEST_IP, sizeof c.DEST_IP, "%s", kFuzzDest);
  c.LAN1_PORT = 7000;
  c.DB = 0;
  c.started = true;
  c.healthy = true;
  p.record = c;
  gatewayConfigs.clear();
  gatewayConfigs.push_back(c);
  gatewayCount = 1;
  allow_print = false;
  // Packets the inbound path delivers go nowhere.
  tun_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  save_rows(db, p);
}

}  // namespace

void reset_fuzz_tunnel(bool stores) {
  // A function-local static runs set_up exactly once, on the first reset, as the language's static
  // initialisation guarantees.
  static const bool ready = (set_up(), true);
  (void)ready;
  Pairing& p = pairing();
  gatewayConfigs[0] = p.record;
  gatewayCount = 1;
  ipAttempts.clear();
  blacklistedIps.clear();
  // An input may advance or replace the cached states; writing the wrapped originals back makes
  // every input start from the same chains.
  cache_write(mbr[0], std::string(kFuzzDest) + kFuzzLocal, p.wrapped_receive);
  cache_write(mbs[0], std::string(kFuzzLocal) + kFuzzDest, p.wrapped_send);
  // Rows are rewritten only on request because it costs store writes; the dispatch target requests
  // it only for key-management bodies.
  if (stores) save_rows(store_handle(0), p);
}

std::vector<uint8_t> sealed_body(int layer, const uint8_t* plaintext, std::size_t n) {
  static const char* const prefixes[3] = {"", "vos_token", "lrp_token"};
  // The chain is taken by value, so every sealed body starts from the same state and the stored
  // pairing never advances.
  RatchetCPP state = pairing().peer_sends[layer];
  RatchetCPP next;
  if (!advance_sending(state, next)) return {};
  Frame frame;
  bool built;
  {
    MessageKey key(next);
    built = build_frame(prefixes[layer], next.validationCode, key, plaintext, n, frame);
  }
  // Strips the frame header, since dispatch_body takes a body as reassembly delivers it; a frame
  // shorter than the header yields an empty result instead of a reversed range.
  if (!built || frame.length < kHeaderSize) return {};
  return std::vector<uint8_t>(frame.bytes.get() + kHeaderSize, frame.bytes.get() + frame.length);
}

std::vector<uint8_t> sealed_reply(const uint8_t* code, std::size_t n) {
  // The five-byte tag is followed by the sealed box, which is crypto_box_SEALBYTES longer than the
  // code; a 49-byte code gives 5 + 49 + 48 = 102 bytes.
  std::vector<uint8_t> reply(5 + n + crypto_box_SEALBYTES);
  std::memcpy(reply.data(), "rratc", 5);
  crypto_box_seal(reply.data() + 5, code, n, pairing().box_public);
  return reply;
}

void dispatch_body(const uint8_t* body, std::size_t n) {
  // Empty and oversized bodies are skipped, matching the lengths the frame reader accepts for
  // delivery.
  if (n == 0 || n > kMaxBody) return;
  // The body gets an allocation of its exact size (not the record's 4000-byte storage), so that a
  // read past its end is caught.
  std::vector<uint8_t> bytes(body, body + n);
  auto client = std::make_unique<ClientData>();
  client->buffer = bytes.data();
  client->buffer_size = client->received = client->expected_length = n;
  const GatewayConfig copy = gatewayConfigs[0];
  handle_on_read(client.get(), copy, 0);
}
