/*
 * Shared helpers for the key-management senders and handlers: picking a store by index, reading a
 * ratchet row, advancing a sending state, extracting the per-message key, and building a sealed
 * frame. A sender reads a state, advances it with advance_sending, takes a MessageKey from the
 * advanced state, then passes that key to build_frame. The record helpers find live gateway
 * records and set their flags under their own mutexes.
 */
#include "keys/common.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "cipher/kestrune.h"
#include "console/out.h"
#include "link/wire.h"
#include "tunnel/sealing.h"

sqlite3* key_store(int db) {
  if (db < 0 || db > 9) {
    err_printf("Invalid database index: %d\n", db);
    return nullptr;
  }
  sqlite3* handle = store_handle(db);
  if (handle == nullptr) err_puts("Database handle is null!");
  return handle;
}

RatchetCPP read_state(sqlite3* db, RatchetCPP (*get)(sqlite3*, const std::string&, const std::string&),
                      const std::string& src, const std::string& dst) {
  begin_transaction(db);
  RatchetCPP state = get(db, src, dst);
  commit_transaction(db);
  return state;
}

bool advance_sending(RatchetCPP& state, RatchetCPP& next) {
  // getsymKey is set before AddBlock so that `next` carries the symKey that MessageKey later
  // takes.
  state.getsymKey = true;
  next = CPPKestrune::AddBlock(state);
  if (next.validationCode.size() > kTokenSize) {
    err_printf("Validation code is too large!\n");
    return false;
  }
  return true;
}

MessageKey::MessageKey(RatchetCPP& state) {
  std::memset(bytes_, 0, sizeof bytes_);
  // A symKey shorter than 32 bytes leaves the rest of bytes_ zero, and a longer one is cut to 32;
  // only the copied part of symKey is wiped.
  const std::size_t n = std::min(sizeof bytes_, state.symKey.size());
  std::memcpy(bytes_, state.symKey.data(), n);
  sodium_memzero(state.symKey.data(), n);
}

std::size_t message_length(std::string_view prefix, std::size_t token_len, std::size_t plaintext_len) {
  // For a connection test: 9 + 16 + 12 + 5 + 16 = 58.
  return prefix.size() + token_len + kNonceSize + plaintext_len + kTagSize;
}

bool build_frame(std::string_view prefix, const std::string& token, const MessageKey& key, const uint8_t* plaintext,
                 std::size_t n, Frame& out) {
  const std::size_t body = message_length(prefix, token.size(), n);
  out.length = kHeaderSize + body;
  out.bytes.reset(new (std::nothrow) uint8_t[out.length]);
  if (!out.bytes) return false;
  uint8_t* p = out.bytes.get();
  put_frame_header(p, body);
  p += kHeaderSize;
  if (!prefix.empty()) {  // a turn has no prefix, and its view may have no data pointer
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
  }
  std::memcpy(p, token.data(), token.size());
  p += token.size();
  // The nonce field is not written here; its pointer goes to seal_into with the sealed area right
  // after it. ciphertext_offset counts from the frame start, header included.
  uint8_t* nonce = p;
  uint8_t* sealed = p + kNonceSize;
  out.ciphertext_offset = static_cast<std::size_t>(sealed - out.bytes.get());
  out.ciphertext_length = n + kTagSize;
  return seal_into(sealed, nonce, plaintext, n, key.data());
}

GatewayConfig* record_at(std::size_t index) { return index < gatewayCount ? &gatewayConfigs[index] : nullptr; }

GatewayConfig* first_with_pair(const GatewayConfig& c) {
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    GatewayConfig& r = gatewayConfigs[i];
    // The first match wins, so later records with the same pair are never returned.
    if (std::strcmp(r.DEST_IP, c.DEST_IP) == 0 && std::strcmp(r.LOCAL_IP, c.LOCAL_IP) == 0) return &r;
  }
  return nullptr;
}

void set_waiting(GatewayConfig* live, bool value) {
  // A null record is ignored, so a null result of record_at can be passed straight in.
  if (live == nullptr) return;
  std::lock_guard<std::mutex> lock(wait_mutex);
  live->waiting = value;
}

void clear_healthy(GatewayConfig* live) {
  if (live == nullptr) return;
  std::lock_guard<std::mutex> lock(health_mutex);
  live->healthy = false;
}
