#pragma once
// Pieces shared by the key-management senders and handlers: store selection, ratchet rows read
// in their own transaction, the per-message key, and the frames of key-management and turn
// messages.
//
// Key-management frame: 0x71 | length (2, big-endian) | prefix (9) | token (16) | nonce (12) |
// plaintext sealed with its tag (n + 16). A turn frame has no prefix.
#include <sodium.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console/gateway_config.h"
#include "store/db.h"
#include "store/ratchet.h"

// The store of a tunnel's DB index, or null after "Invalid database index: %d\n" (an index outside
// 0-9) or "Database handle is null!" (a store that is not open).
sqlite3* key_store(int db);

// One ratchet row, read in a transaction of its own.
RatchetCPP read_state(sqlite3* db, RatchetCPP (*get)(sqlite3*, const std::string&, const std::string&),
                      const std::string& src, const std::string& dst);

// A state that holds a chain: found and registered.
inline bool holds_chain(const RatchetCPP& s) { return s.isValid && s.handshakeKey != "/0"; }

// Turns a sending state by one block (getsymKey set first, so that the result carries the
// per-message key). False, after "Validation code is too large!\n", when the token would not fit
// the 16-byte token field.
bool advance_sending(RatchetCPP& state, RatchetCPP& next);

// The per-message key: the first 32 bytes of a state's symKey, taken out of the state (whose copy
// is wiped at once) and wiped again when this goes.
class MessageKey {
 public:
  explicit MessageKey(RatchetCPP& state);
  ~MessageKey() { sodium_memzero(bytes_, sizeof bytes_); }
  MessageKey(const MessageKey&) = delete;
  MessageKey& operator=(const MessageKey&) = delete;
  const uint8_t* data() const { return bytes_; }

 private:
  uint8_t bytes_[32];
};

struct Frame {
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t length = 0;
  std::size_t ciphertext_offset = 0;  // where the sealed plaintext (with its tag) starts
  std::size_t ciphertext_length = 0;
};

// Body length of a message: prefix + token + nonce + plaintext + tag.
std::size_t message_length(std::string_view prefix, std::size_t token_len, std::size_t plaintext_len);

// Seals `n` plaintext bytes under `key` straight into a new frame behind `prefix` (empty for a
// turn) and `token`. False when the frame cannot be allocated.
bool build_frame(std::string_view prefix, const std::string& token, const MessageKey& key, const uint8_t* plaintext,
                 std::size_t n, Frame& out);

// The live record at a position of the list, or null.
GatewayConfig* record_at(std::size_t index);
// The first record whose DEST_IP and LOCAL_IP equal those of `c`, or null.
GatewayConfig* first_with_pair(const GatewayConfig& c);

void set_waiting(GatewayConfig* live, bool value);
void clear_healthy(GatewayConfig* live);

// Secret bytes that are wiped when released.
using SecretBuffer = SecretBytes;
