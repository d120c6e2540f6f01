// Pairing codes and the installation of received chains.
//
// Pairing code: lowercase hex of Encrypt_L1(chain code, pairing key): 8-byte nonce, the 49-byte
// chain code encrypted, 16-byte tag: 73 bytes, 146 hex digits.
#include "cipher/pairing.h"

#include <sodium.h>

#include <exception>
#include <vector>

#include "cipher/kestrune.h"
#include "cipher/layer1.h"
#include "cipher/pairing_key.h"
#include "console/out.h"
#include "link/gateway.h"
#include "store/db.h"
#include "store/ratchet.h"
#include "tunnel/queues.h"

namespace {

// The store of a tunnel, or null after the messages for a bad index or a closed store.
sqlite3* tunnel_store(int db) {
  // Only indices 0 to 9 are accepted, and the message names the rejected index.
  if (db < 0 || db > 9) {
    err_printf("Invalid database index: %d\n", db);
    return nullptr;
  }
  sqlite3* handle = store_handle(db);
  if (!handle) err_puts("Database handle is null!");
  return handle;
}

// Each of the three save functions is run for both directions, local to destination and back,
// which makes six writes of the same state.
void save_all_layers(sqlite3* db, const RatchetCPP& state, const GatewayConfig& c) {
  save_ratc_to_db(db, state, c.LOCAL_IP, c.DEST_IP);
  save_ratc_to_db(db, state, c.DEST_IP, c.LOCAL_IP);
  save_ratc_to_db_layer1(db, state, c.LOCAL_IP, c.DEST_IP);
  save_ratc_to_db_layer1(db, state, c.DEST_IP, c.LOCAL_IP);
  save_ratc_to_db_layer2(db, state, c.LOCAL_IP, c.DEST_IP);
  save_ratc_to_db_layer2(db, state, c.DEST_IP, c.LOCAL_IP);
}

// AddChain on a code that came out of an authenticated decryption. A malformed code (a character
// outside the radix-64 alphabet, or too short) is reported in one line; nothing is built.
bool accepting_end(const std::string& code, RatchetCPP& out) {
  try {
    out = CPPKestrune::AddChain(code);
  } catch (const std::exception& e) {
    con_printf("Error: Malformed chain code: %s\n", e.what());
    return false;
  }
  // AddChain can return without throwing and still describe a failure. An error text, or the
  // handshake key "/0", is treated as a malformed code.
  if (out.error.size() > 0 || out.handshakeKey == "/0") {
    con_puts("Error: Malformed chain code.");
    return false;
  }
  // isValid is set only once both the exception check and the result check have passed.
  out.isValid = true;
  return true;
}

void install_received_chain(std::string& code, GatewayConfig* config, const std::string& a, const std::string& b,
                            bool layer2) {
  // Index and handle are checked before anything is built. On failure, no chain is built and
  // nothing is cached or saved.
  if (!tunnel_store(config->DB)) return;
  sqlite3* db = store_handle(config->DB);
  RatchetCPP state;
  bool built = accepting_end(code, state);
  // The code is wiped right after AddChain, whether the build succeeded or not.
  wipe_string(code);
  if (!built) return;
  // The state is cached under the key a + b. It is then stored only for the destination-to-local
  // direction, with layer 2 only when the caller asks.
  cache_write(mbr[config->DB], a + b, wrap_state(state));
  save_ratc_to_db(db, state, config->DEST_IP, config->LOCAL_IP);
  save_ratc_to_db_layer1(db, state, config->DEST_IP, config->LOCAL_IP);
  if (layer2) save_ratc_to_db_layer2(db, state, config->DEST_IP, config->LOCAL_IP);
}

}  // namespace

// The pairing key is loaded with true here and with false in enter_code.
void generate_code(std::size_t index) {
  std::string pairing_key;
  if (!load_pairing_key(pairing_key, true)) return;
  const GatewayConfig& c = gatewayConfigs[index];
  RatchetCPP state = CPPKestrune::CreateChain();
  state.isValid = true;
  std::string sealed = Encrypt_L1(state.recipientCode, pairing_key);
  wipe_string(pairing_key);
  // Two hex digits per byte plus the terminating zero: 73 sealed bytes need 147 characters.
  std::vector<char> hex(sealed.size() * 2 + 1);
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size());
  con_printf("Result: %s\n", hex.data());
  sodium_memzero(hex.data(), hex.size());
  // The code is printed before the store is checked, so an index or handle failure still leaves a
  // printed code.
  sqlite3* db = tunnel_store(c.DB);
  if (!db) return;
  save_all_layers(db, state, c);
}

void enter_code(std::string code, std::size_t index) {
  std::string pairing_key;
  if (!load_pairing_key(pairing_key, false)) {
    wipe_string(code);
    return;
  }
  // Half the hex length, so a 146-digit code gives 73 bytes.
  std::string bytes(code.size() / 2, '\0');
  sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), code.data(), code.size(), nullptr,
                 nullptr, nullptr);
  wipe_string(code);
  std::string chain_code = Decrypt_L1(bytes, pairing_key);
  wipe_string(pairing_key);
  wipe_string(bytes);
  // Decrypt_L1 reports every failure the same way, a wrong pairing key included.
  if (chain_code == "error") {
    con_puts("Error: Faulty code entered");
    return;
  }
  RatchetCPP state;
  bool built = accepting_end(chain_code, state);
  wipe_string(chain_code);
  if (!built) return;
  const GatewayConfig& c = gatewayConfigs[index];
  // These are the same index and handle checks as tunnel_store, done inline after the chain is
  // built.
  if (c.DB < 0 || c.DB > 9) {
    err_printf("Invalid database index: %d\n", c.DB);
    return;
  }
  sqlite3* db = store_handle(c.DB);
  if (!db) {
    err_puts("Database handle is null!");
    return;
  }
  con_puts("Chain Added.");
  save_all_layers(db, state, c);
}

// The two reratchet entry points differ only in whether the layer-2 copy is saved.
void reratchet_code_lan1(std::string code, GatewayConfig* config, std::string a, std::string b) {
  install_received_chain(code, config, a, b, false);
}

void reratchet_code_lan1_lrp(std::string code, GatewayConfig* config, std::string a, std::string b) {
  install_received_chain(code, config, a, b, true);
}
