/*
 * Opens eleven SQLCipher stores into global handles, creates their tables, and reads and writes
 * ratchet rows and reset key pairs. The three ratchet layers share one builder of statement texts,
 * built once and differing only by table name, and each public per-layer function just picks its
 * layer's texts. Every statement is prepared per call and finalized through a unique_ptr, with
 * text and blobs bound without a copy. Saves wrap themselves in BEGIN/COMMIT, while reads and the
 * key-pair delete run in whatever transaction the caller holds. Failures are printed on the error
 * console and not returned, except in get_rsa_keys_from_db, which throws.
 */
#include "store/db.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "console/out.h"

sqlite3* db0 = nullptr;
sqlite3* db1 = nullptr;
sqlite3* db2 = nullptr;
sqlite3* db3 = nullptr;
sqlite3* db4 = nullptr;
sqlite3* db5 = nullptr;
sqlite3* db6 = nullptr;
sqlite3* db7 = nullptr;
sqlite3* db8 = nullptr;
sqlite3* db9 = nullptr;
sqlite3* db10 = nullptr;

namespace {

// Index i must stay the address of db<i>: store_handle, store_slot and close_stores all index this
// table directly.
sqlite3** const kSlots[] = {&db0, &db1, &db2, &db3, &db4, &db5, &db6, &db7, &db8, &db9, &db10};

// A unique_ptr calls its deleter only for a non-null pointer, so an empty Stmt finalizes nothing.
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Frees the error message that sqlite3_exec allocates; that message is not freed with the
// connection.
struct SqliteFree {
  void operator()(char* p) const noexcept { sqlite3_free(p); }
};

// The error text of a failed call: the text the call itself returned, else the connection's.
std::string error_text(sqlite3* db, const char* returned) {
  // The text sqlite3_exec returned is preferred because it belongs to the failed statement; the
  // connection's message is the fallback when none was returned.
  if (returned != nullptr) return returned;
  return sqlite3_errmsg(db);
}

// Runs one statement without results. On failure `msg` holds the error text.
bool exec(sqlite3* db, const char* sql, std::string& msg) {
  // A null handle gets SQLite's misuse text without any call into SQLite, so a store that failed
  // to open reports an error instead of crashing.
  if (db == nullptr) {
    msg = sqlite3_errstr(SQLITE_MISUSE);
    return false;
  }
  char* raw = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
  // Owning the message here frees it on both return paths, after its text has been copied into
  // msg.
  std::unique_ptr<char, SqliteFree> returned(raw);
  if (rc == SQLITE_OK) return true;
  msg = error_text(db, returned.get());
  return false;
}

// Runs one statement and reports a failure as the prefix followed by the error text.
bool exec_reported(sqlite3* db, const char* sql, const char* prefix) {
  std::string msg;
  if (exec(db, sql, msg)) return true;
  err_printf("%s%s\n", prefix, msg.c_str());
  return false;
}

// Table creation reports its own first line and then the connection's current error text.
void create_table(sqlite3* db, const std::string& sql, const char* prefix) {
  std::string msg;
  if (exec(db, sql.c_str(), msg)) return;
  err_printf("%s%s\n", prefix, msg.c_str());
  err_printf("SQLite error: %s\n", sqlite3_errmsg(db));
}

// Same null-handle rule as exec. The statement is always moved into out, even on failure, where
// SQLite leaves it null, so any statement out held before is finalized.
bool prepare(sqlite3* db, const std::string& sql, Stmt& out, std::string& msg) {
  if (db == nullptr) {
    msg = sqlite3_errstr(SQLITE_MISUSE);
    return false;
  }
  sqlite3_stmt* raw = nullptr;
  // The full length is passed, so SQLite does not have to look for the terminator.
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  out.reset(raw);
  if (rc == SQLITE_OK) return true;
  msg = sqlite3_errmsg(db);
  return false;
}

// Text columns are bound without a copy: the record and the address texts outlive the statement.
void bind_text(sqlite3_stmt* s, int index, const std::string& v) {
  // A length of -1 binds up to the terminating NUL; SQLITE_STATIC is only correct while v lives
  // until the statement is stepped.
  sqlite3_bind_text(s, index, v.c_str(), -1, SQLITE_STATIC);
}

// Copies a text column straight into the record's field, so that no temporary copy of key text
// is left behind unwiped.
void read_text(sqlite3_stmt* s, int index, std::string& field) {
  const unsigned char* t = sqlite3_column_text(s, index);
  // An SQL NULL column arrives as a null pointer and is stored as an empty text.
  field.assign(t == nullptr ? "" : reinterpret_cast<const char*>(t));
}

// The statements of one ratchet table. They are written once here with the table name as a
// parameter; the three layers differ only in that name.
struct RatchetTableSql {
  std::string create;
  std::string insert;
  std::string select;
};

// The 21 columns of the CREATE, the 21 placeholders of the INSERT (bound 1-21 in save_ratc) and
// the 19 columns of the SELECT (read 0-18 in get_ratc) must keep the same order. The primary key
// (ip_src, ip_dst) makes INSERT OR REPLACE overwrite the one row of a direction.
RatchetTableSql make_ratchet_sql(const std::string& table) {
  return {
      "CREATE TABLE IF NOT EXISTS " + table +
          "(ip_src TEXT NOT NULL,ip_dst TEXT NOT NULL,validationCode TEXT NOT NULL,janusKey TEXT "
          "NOT NULL,isValid INTEGER NOT NULL,handshakeKey TEXT NOT NULL,handshakeyKeyIndex "
          "INTEGER NOT NULL,handshakeKeyFirstPos INTEGER NOT NULL,shuffleKey TEXT NOT "
          "NULL,shuffleKeyIndex INTEGER NOT NULL,shuffleKeyFirstPos INTEGER NOT NULL,otpKey TEXT "
          "NOT NULL,otpKeyIndex INTEGER NOT NULL,otpKeyFirstPos INTEGER NOT NULL,getsymKey "
          "INTEGER NOT NULL,messageKey TEXT NOT NULL,messageKeyIndex INTEGER NOT "
          "NULL,messageKeyFirstPos INTEGER NOT NULL,symKey TEXT NOT NULL,recipientCode TEXT NOT "
          "NULL,error TEXT NOT NULL,PRIMARY KEY(ip_src, ip_dst));",
      "INSERT OR REPLACE INTO " + table +
          "(ip_src, ip_dst, validationCode, janusKey, isValid, handshakeKey, handshakeyKeyIndex, "
          "handshakeKeyFirstPos, shuffleKey, shuffleKeyIndex, shuffleKeyFirstPos, otpKey, "
          "otpKeyIndex, otpKeyFirstPos, getsymKey, messageKey, messageKeyIndex, "
          "messageKeyFirstPos, symKey, recipientCode, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
      "SELECT validationCode, janusKey, isValid, handshakeKey, handshakeyKeyIndex, "
      "handshakeKeyFirstPos, shuffleKey, shuffleKeyIndex, shuffleKeyFirstPos, otpKey, "
      "otpKeyIndex, otpKeyFirstPos, getsymKey, messageKey, messageKeyIndex, messageKeyFirstPos, "
      "symKey, recipientCode, error FROM " +
          table + " WHERE ip_src = ? AND ip_dst = ?;",
  };
}

// Built once on first use, since a function-local static is initialised a single time. Every
// caller in this file passes 0, 1 or 2, and the index is not checked.
const RatchetTableSql& layer_sql(int layer) {
  static const RatchetTableSql sql[3] = {make_ratchet_sql("ratchets"),
                                         make_ratchet_sql("ratchets_layer1"),
                                         make_ratchet_sql("ratchets_layer2")};
  return sql[layer];
}

void save_ratc(sqlite3* db, const RatchetTableSql& sql, const RatchetCPP& r,
               const std::string& ip_src, const std::string& ip_dst) {
  if (db == nullptr) {
    err_puts("Invalid database or statement pointer.");
    return;
  }
  // began is false when BEGIN fails, for example because a transaction is already open on this
  // connection; then no ROLLBACK is sent.
  const bool began = begin_transaction(db);
  Stmt stmt;
  std::string msg;
  if (!prepare(db, sql.insert, stmt, msg)) {
    err_printf("Failed to prepare SQL statement: %s\n", msg.c_str());
    // Nothing was written in the transaction begun above; end it here rather than leave the
    // connection outside autocommit, where a later unwrapped write (a key-pair delete) would
    // stay uncommitted and be lost when the handle is closed.
    if (began) {
      std::string ignored;
      exec(db, "ROLLBACK;", ignored);
    }
    return;
  }
  if (!stmt) {
    err_puts("Invalid database or statement pointer.");
    return;
  }
  sqlite3_stmt* s = stmt.get();
  bind_text(s, 1, ip_src);
  bind_text(s, 2, ip_dst);
  bind_text(s, 3, r.validationCode);
  bind_text(s, 4, r.janusKey);
  // Booleans are stored as 0 or 1; get_ratc reads any nonzero value back as true.
  sqlite3_bind_int(s, 5, r.isValid ? 1 : 0);
  bind_text(s, 6, r.handshakeKey);
  sqlite3_bind_int(s, 7, r.handshakeyKeyIndex);
  sqlite3_bind_int(s, 8, r.handshakeKeyFirstPos);
  bind_text(s, 9, r.shuffleKey);
  sqlite3_bind_int(s, 10, r.shuffleKeyIndex);
  sqlite3_bind_int(s, 11, r.shuffleKeyFirstPos);
  bind_text(s, 12, r.otpKey);
  sqlite3_bind_int(s, 13, r.otpKeyIndex);
  sqlite3_bind_int(s, 14, r.otpKeyFirstPos);
  sqlite3_bind_int(s, 15, r.getsymKey ? 1 : 0);
  bind_text(s, 16, r.messageKey);
  sqlite3_bind_int(s, 17, r.messageKeyIndex);
  sqlite3_bind_int(s, 18, r.messageKeyFirstPos);
  bind_text(s, 19, r.symKey);
  bind_text(s, 20, r.recipientCode);
  bind_text(s, 21, r.error);
  // An INSERT succeeds only with SQLITE_DONE. A failure is printed, but the COMMIT below still
  // runs, so the transaction is closed either way.
  if (sqlite3_step(s) != SQLITE_DONE)
    err_printf("Failed to execute SQL statement: %s\n", sqlite3_errmsg(db));
  // The statement is finalized before COMMIT, so it is no longer active and no longer borrows the
  // caller's strings when the transaction ends.
  stmt.reset();
  commit_transaction(db);
}

RatchetCPP get_ratc(sqlite3* db, const RatchetTableSql& sql, const std::string& ip_src,
                    const std::string& ip_dst) {
  RatchetCPP r;
  Stmt stmt;
  std::string msg;
  // prepare also covers a null handle, so a closed store yields an invalid record with the misuse
  // text.
  if (!prepare(db, sql.select, stmt, msg)) {
    r.error = "Failed to prepare SQL statement: " + msg;
    r.isValid = false;
    return r;
  }
  sqlite3_stmt* s = stmt.get();
  bind_text(s, 1, ip_src);
  bind_text(s, 2, ip_dst);
  // The primary key allows at most one row, so a single step is enough.
  if (sqlite3_step(s) == SQLITE_ROW) {
    read_text(s, 0, r.validationCode);
    read_text(s, 1, r.janusKey);
    r.isValid = sqlite3_column_int(s, 2) != 0;
    read_text(s, 3, r.handshakeKey);
    r.handshakeyKeyIndex = sqlite3_column_int(s, 4);
    r.handshakeKeyFirstPos = sqlite3_column_int(s, 5);
    read_text(s, 6, r.shuffleKey);
    r.shuffleKeyIndex = sqlite3_column_int(s, 7);
    r.shuffleKeyFirstPos = sqlite3_column_int(s, 8);
    read_text(s, 9, r.otpKey);
    r.otpKeyIndex = sqlite3_column_int(s, 10);
    r.otpKeyFirstPos = sqlite3_column_int(s, 11);
    r.getsymKey = sqlite3_column_int(s, 12) != 0;
    read_text(s, 13, r.messageKey);
    r.messageKeyIndex = sqlite3_column_int(s, 14);
    r.messageKeyFirstPos = sqlite3_column_int(s, 15);
    read_text(s, 16, r.symKey);
    read_text(s, 17, r.recipientCode);
    read_text(s, 18, r.error);
    // A stored row is a usable state by definition; the flag as stored is not trusted.
    r.isValid = true;
    return r;
  }
  // Reached both when no row exists (step returns SQLITE_DONE) and when step fails; either way the
  // caller sees isValid false, with the connection's text after the prefix.
  msg = sqlite3_errmsg(db);
  stmt.reset();
  r.error = "Failed to execute SQL statement: " + msg;
  r.isValid = false;
  return r;
}

}  // namespace

// The admin store is excluded: index 10 returns null here, so tunnel code cannot select it.
sqlite3* store_handle(int index) {
  if (index < 0 || index >= kTunnelStoreCount) return nullptr;
  return *kSlots[index];
}

// The upper bound is inclusive, unlike store_handle, so start-up can also reach db10.
sqlite3** store_slot(int index) {
  if (index < 0 || index > kAdminStoreIndex) return nullptr;
  return kSlots[index];
}

void open_encrypted_db(sqlite3*& db, const char* filename, std::string_view key) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open(filename, &handle);
  // sqlite3_open can allocate a handle even when it fails; it is closed here, and closing a null
  // handle does nothing. sqlite3_errstr covers the case where no handle was made.
  if (rc != SQLITE_OK) {
    err_printf("Failed to open database: %s\n",
               handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    db = nullptr;
    return;
  }
  // The handle is stored before keying, so a failed key leaves db open and assigned, with the
  // failure only printed.
  db = handle;
  // Passing the length lets a string_view that is not NUL-terminated serve as the key.
  rc = sqlite3_key(handle, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) err_printf("Failed to encrypt database: %s\n", sqlite3_errmsg(handle));
}

void enable_wal_mode(sqlite3* db) {
  exec_reported(db, "PRAGMA journal_mode=WAL;", "Failed to set WAL mode: ");
}

// SQLite then waits up to 5000 ms on a locked file before returning SQLITE_BUSY. As with WAL mode,
// a failure is printed and start-up carries on.
void set_busy_timeout(sqlite3* db) {
  exec_reported(db, "PRAGMA busy_timeout = 5000;", "Failed to set busy timeout: ");
}

// IF NOT EXISTS lets start-up run these creations on stores that already hold the tables.
void create_ratc_table(sqlite3* db) {
  create_table(db, layer_sql(0).create, "Failed to create table: ");
}

void create_ratc_layer1_table(sqlite3* db) {
  create_table(db, layer_sql(1).create, "Failed to create ratchets_layer1 table: ");
}

void create_ratc_layer2_table(sqlite3* db) {
  create_table(db, layer_sql(2).create, "Failed to create ratchets_layer2 table: ");
}

void create_rsa_keys_storage_table(sqlite3* db) {
  create_table(db,
               "CREATE TABLE IF NOT EXISTS rsa_keys_storage(ip_src TEXT NOT NULL,ip_dst TEXT NOT "
               "NULL,public_key TEXT NOT NULL,private_key TEXT NOT NULL,PRIMARY KEY(ip_src, "
               "ip_dst));",
               "Failed to create rsa_keys_storage table: ");
}

void create_admin_storage_table(sqlite3* db) {
  create_table(db,
               "CREATE TABLE IF NOT EXISTS admin_keys_storage(ip_src TEXT NOT NULL,ip_dst TEXT "
               "NOT NULL,layer1_key TEXT NOT NULL,PRIMARY KEY(ip_src, ip_dst));",
               "Failed to create admin_storage table: ");
}

// True only when BEGIN itself succeeded; save_ratc and save_rsa_keys_to_db use this to decide
// whether a ROLLBACK is owed.
bool begin_transaction(sqlite3* db) {
  return exec_reported(db, "BEGIN;", "Failed to begin transaction: ");
}

bool commit_transaction(sqlite3* db) {
  return exec_reported(db, "COMMIT;", "Failed to commit transaction: ");
}

void save_ratc_to_db(sqlite3* db, const RatchetCPP& record, const std::string& ip_src,
                     const std::string& ip_dst) {
  save_ratc(db, layer_sql(0), record, ip_src, ip_dst);
}

void save_ratc_to_db_layer1(sqlite3* db, const RatchetCPP& record, const std::string& ip_src,
                            const std::string& ip_dst) {
  save_ratc(db, layer_sql(1), record, ip_src, ip_dst);
}

void save_ratc_to_db_layer2(sqlite3* db, const RatchetCPP& record, const std::string& ip_src,
                            const std::string& ip_dst) {
  save_ratc(db, layer_sql(2), record, ip_src, ip_dst);
}

RatchetCPP get_ratc_from_db(sqlite3* db, const std::string& ip_src, const std::string& ip_dst) {
  return get_ratc(db, layer_sql(0), ip_src, ip_dst);
}

RatchetCPP get_ratc_from_db_layer1(sqlite3* db, const std::string& ip_src,
                                   const std::string& ip_dst) {
  return get_ratc(db, layer_sql(1), ip_src, ip_dst);
}

RatchetCPP get_ratc_from_db_layer2(sqlite3* db, const std::string& ip_src,
                                   const std::string& ip_dst) {
  return get_ratc(db, layer_sql(2), ip_src, ip_dst);
}

void save_rsa_keys_to_db(sqlite3* db, const std::string& ip_src, const std::string& ip_dst,
                         const unsigned char* public_key, const unsigned char* secret_key) {
  if (db == nullptr) {
    err_puts("Invalid database or statement pointer.");
    return;
  }
  const bool began = begin_transaction(db);
  Stmt stmt;
  std::string msg;
  if (!prepare(db,
               "INSERT OR REPLACE INTO rsa_keys_storage(ip_src, ip_dst, public_key, private_key) "
               "VALUES (?, ?, ?, ?);",
               stmt, msg)) {
    err_printf("Failed to prepare SQL statement: %s\n", msg.c_str());
    // As for the ratchet saves: the empty transaction is not left open.
    if (began) {
      std::string ignored;
      exec(db, "ROLLBACK;", ignored);
    }
    return;
  }
  sqlite3_stmt* s = stmt.get();
  bind_text(s, 1, ip_src);
  bind_text(s, 2, ip_dst);
  // Exactly kBoxKeyBytes are read from each pointer, so both buffers must hold 32 bytes and stay
  // valid until the step below.
  sqlite3_bind_blob(s, 3, public_key, static_cast<int>(kBoxKeyBytes), SQLITE_STATIC);
  sqlite3_bind_blob(s, 4, secret_key, static_cast<int>(kBoxKeyBytes), SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_DONE)
    err_printf("Failed to execute SQL statement: %s\n", sqlite3_errmsg(db));
  stmt.reset();
  commit_transaction(db);
}

std::pair<SecretBytes, SecretBytes> get_rsa_keys_from_db(sqlite3* db, const std::string& ip_src,
                                                         const std::string& ip_dst) {
  Stmt stmt;
  std::string msg;
  if (!prepare(db,
               "SELECT public_key, private_key FROM rsa_keys_storage WHERE ip_src = ? AND ip_dst "
               "= ?;",
               stmt, msg))
    throw std::runtime_error("Failed to prepare SQL statement: " + msg);
  sqlite3_stmt* s = stmt.get();
  bind_text(s, 1, ip_src);
  bind_text(s, 2, ip_dst);
  // A missing row (SQLITE_DONE) and a failed step both throw; msg is the connection's text in
  // either case.
  if (sqlite3_step(s) != SQLITE_ROW) {
    msg = sqlite3_errmsg(db);
    stmt.reset();
    throw std::runtime_error("No RSA keys found or error executing SQL statement: " + msg);
  }
  // A zero-length blob comes back as a null pointer and gives an empty vector. The bytes are
  // copied into wiping vectors because column pointers are only valid while the statement lives.
  auto blob = [s](int col) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, col));
    const int n = sqlite3_column_bytes(s, col);
    return p == nullptr ? SecretBytes() : SecretBytes(p, p + n);
  };
  // Both copies are made before stmt goes out of scope and is finalized.
  std::pair<SecretBytes, SecretBytes> keys(blob(0), blob(1));
  return keys;
}

// No transaction of its own: the delete runs inside the caller's transaction, or in autocommit
// when there is none. The statement is finalized when stmt leaves scope on every return.
void delete_rsa_keys_from_db(sqlite3* db, const std::string& ip_src, const std::string& ip_dst) {
  Stmt stmt;
  std::string msg;
  if (!prepare(db, "DELETE FROM rsa_keys_storage WHERE ip_src = ? AND ip_dst = ?;", stmt, msg)) {
    err_printf("Failed to prepare SQL delete statement: %s\n", msg.c_str());
    return;
  }
  bind_text(stmt.get(), 1, ip_src);
  bind_text(stmt.get(), 2, ip_dst);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE)
    err_printf("Failed to execute SQL delete statement: %s\n", sqlite3_errmsg(db));
}

void delete_encrypted_db(sqlite3* /*db: not used*/, const std::string& filename) {
  std::error_code ec;
  // The error-code overloads report a filesystem failure instead of throwing.
  const bool exists = std::filesystem::exists(filename, ec);
  if (ec) {
    err_printf("Failed to delete database: %s\n", ec.message().c_str());
    return;
  }
  if (!exists) {
    con_puts("No such database exists.");
    return;
  }
  std::filesystem::remove(filename, ec);
  if (ec) {
    err_printf("Failed to delete database: %s\n", ec.message().c_str());
    return;
  }
  con_puts("Database deleted successfully.");
}

// Clamping keeps i inside kSlots; a range with first greater than last closes nothing.
void close_stores(int first, int last) {
  if (first < 0) first = 0;
  if (last > kAdminStoreIndex) last = kAdminStoreIndex;
  for (int i = first; i <= last; ++i) {
    sqlite3*& h = *kSlots[i];
    // sqlite3_close_v2 defers the actual close while statements remain unfinalized. The slot is
    // nulled either way, so store_handle returns null for it afterwards.
    if (h != nullptr) sqlite3_close_v2(h);
    h = nullptr;
  }
}
