#pragma once
// The eleven encrypted stores and their accessors.
//
// Stores 0-9 (kestrune_gateway_db0 ... db9) hold the ratchet states of the tunnels whose DB index
// names them, in three tables (ratchets = layer 0, ratchets_layer1, ratchets_layer2), and the key
// pair of a pending layer reset (rsa_keys_storage). Store 10 (kestrune_gateway_db10) is the admin
// store. Every store is an SQLCipher 4 file (default cipher settings) whose passphrase is the
// database key.
//
// Rows are keyed by (ip_src, ip_dst): for a tunnel with local target L and destination D the row
// (L, D) is the sending direction and (D, L) the receiving direction; rsa_keys_storage holds at
// most one pair, under (D, L).
//
// The accessors keep no state. Reads (get_...) are wrapped in begin_transaction /
// commit_transaction by their callers; every save opens and commits its own transaction, so a save
// is never called inside a caller's open transaction. Only the event-loop thread uses the handles.
#include <sodium.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/ratchet.h"

// Store handles: null until open_encrypted_db succeeds; opened once at start-up in the order
// db0 ... db10 and kept for the whole run. Start-up opens them; the menu closes db0 ... db9 when
// the program ends (close_stores). Nothing else assigns them.
extern sqlite3* db0;
extern sqlite3* db1;
extern sqlite3* db2;
extern sqlite3* db3;
extern sqlite3* db4;
extern sqlite3* db5;
extern sqlite3* db6;
extern sqlite3* db7;
extern sqlite3* db8;
extern sqlite3* db9;
extern sqlite3* db10;  // admin store

constexpr int kTunnelStoreCount = 10;  // db0 ... db9
constexpr int kAdminStoreIndex = 10;   // db10

// The tunnel store selected by a configuration's DB index; null for an index outside 0-9 or a
// store that is not open.
sqlite3* store_handle(int index);
// The slot of store 0-10 (db10 included), for start-up's opening loop; null outside 0-10.
sqlite3** store_slot(int index);

// Allocator whose memory is overwritten with zeros before it is given back, for byte buffers that
// held secret keys.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Opening and tuning (start-up only). The key is handed to SQLCipher through its keying call as
// characters and length only; it never appears in SQL text.
void open_encrypted_db(sqlite3*& db, const char* filename, std::string_view key);
void enable_wal_mode(sqlite3* db);
void set_busy_timeout(sqlite3* db);
void create_ratc_table(sqlite3* db);
void create_ratc_layer1_table(sqlite3* db);
void create_ratc_layer2_table(sqlite3* db);
void create_rsa_keys_storage_table(sqlite3* db);
void create_admin_storage_table(sqlite3* db);

// Transactions. Both report their failure; the result says whether the statement succeeded.
bool begin_transaction(sqlite3* db);
bool commit_transaction(sqlite3* db);

// Ratchet rows, one member per layer. A save reports its failures and returns; a get returns a
// record whose isValid tells a found row (always true, whatever was stored) from a missing one or
// an error (false, with the reason in `error`).
void save_ratc_to_db(sqlite3* db, const RatchetCPP& record, const std::string& ip_src,
                     const std::string& ip_dst);
void save_ratc_to_db_layer1(sqlite3* db, const RatchetCPP& record, const std::string& ip_src,
                            const std::string& ip_dst);
void save_ratc_to_db_layer2(sqlite3* db, const RatchetCPP& record, const std::string& ip_src,
                            const std::string& ip_dst);
RatchetCPP get_ratc_from_db(sqlite3* db, const std::string& ip_src, const std::string& ip_dst);
RatchetCPP get_ratc_from_db_layer1(sqlite3* db, const std::string& ip_src,
                                   const std::string& ip_dst);
RatchetCPP get_ratc_from_db_layer2(sqlite3* db, const std::string& ip_src,
                                   const std::string& ip_dst);

// The X25519 key pair of a pending layer reset, 32 bytes each, stored as blobs.
constexpr std::size_t kBoxKeyBytes = 32;
void save_rsa_keys_to_db(sqlite3* db, const std::string& ip_src, const std::string& ip_dst,
                         const unsigned char* public_key, const unsigned char* secret_key);
// Returns (public key, secret key), each as long as the stored blob. Throws std::runtime_error
// carrying the failure text when there is no row or the statement fails.
std::pair<SecretBytes, SecretBytes> get_rsa_keys_from_db(sqlite3* db, const std::string& ip_src,
                                                         const std::string& ip_dst);
void delete_rsa_keys_from_db(sqlite3* db, const std::string& ip_src, const std::string& ip_dst);

// Removes the named store file (not SQLite's side files). The handle is not used.
void delete_encrypted_db(sqlite3* db, const std::string& filename);

// Closes the open stores first ... last (indexes 0-10, clamped) and nulls their handles.
void close_stores(int first, int last);
