// Store accessors on real SQLCipher files in a temporary working directory: every ratchet layer,
// the key pairs, the failure texts, and that the file is unreadable without its key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "store/db.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Key given to open_encrypted_db on every normal open. The unreadable-file test reopens with a
// different 32-character key to show the rows cannot be read without this one. Two tests also pass
// its bytes as key-pair material.
constexpr const char* kKey = "0123456789abcdefghijklmnopqrstuv";  // 32 characters
// A bare name, so the file is created inside the temporary directory that SetUp makes the working
// directory. The delete test also makes a "-wal" file beside it.
constexpr const char* kFile = "kestrune_gateway_db0";
// L and D form the ordered address pair that rows are saved and read under. (L, D) and (D, L) are
// two separate rows, as the direction tests check.
const std::string L = "10.10.1.2";
const std::string D = "10.10.2.2";

// Runs a call with descriptors 1 and 2 sent to files and returns what it wrote to each.

bool starts_with(const std::string& s, const std::string& prefix) {
  // compare(0, n, prefix) compares at most n characters of s. A shorter s therefore never equals
  // the whole prefix, and the result is false rather than an out-of-range read.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Fills every field with a value built from tag or base, so a read that swaps, drops or misplaces
// a column fails expect_same. For example, sample("a", 100) gives handshakeKey "hk-a",
// handshakeyKeyIndex 101 and shuffleKeyFirstPos -104.
RatchetCPP sample(const std::string& tag, int32_t base) {
  RatchetCPP r;
  r.validationCode = "vc-" + tag;
  r.janusKey = "jk-" + tag;
  r.isValid = true;
  r.handshakeKey = "hk-" + tag;
  r.handshakeyKeyIndex = base + 1;
  r.handshakeKeyFirstPos = base + 2;
  r.shuffleKey = "sk-" + tag;
  r.shuffleKeyIndex = base + 3;
  // The only negative field, so a column that loses the sign shows up.
  r.shuffleKeyFirstPos = -(base + 4);
  r.otpKey = "ok-" + tag;
  r.otpKeyIndex = base + 5;
  r.otpKeyFirstPos = base + 6;
  r.getsymKey = true;
  r.messageKey = "mk-" + tag;
  r.messageKeyIndex = base + 7;
  r.messageKeyFirstPos = base + 8;
  r.symKey = "sy-" + tag;
  r.recipientCode = "rc-" + tag;
  r.error = "er-" + tag;
  return r;
}

// Compares field by field with EXPECT_EQ, so each mismatching field is reported by name and the
// comparison continues past it. No operator== is needed on RatchetCPP.
void expect_same(const RatchetCPP& a, const RatchetCPP& b) {
  EXPECT_EQ(a.validationCode, b.validationCode);
  EXPECT_EQ(a.janusKey, b.janusKey);
  EXPECT_EQ(a.isValid, b.isValid);
  EXPECT_EQ(a.handshakeKey, b.handshakeKey);
  EXPECT_EQ(a.handshakeyKeyIndex, b.handshakeyKeyIndex);
  EXPECT_EQ(a.handshakeKeyFirstPos, b.handshakeKeyFirstPos);
  EXPECT_EQ(a.shuffleKey, b.shuffleKey);
  EXPECT_EQ(a.shuffleKeyIndex, b.shuffleKeyIndex);
  EXPECT_EQ(a.shuffleKeyFirstPos, b.shuffleKeyFirstPos);
  EXPECT_EQ(a.otpKey, b.otpKey);
  EXPECT_EQ(a.otpKeyIndex, b.otpKeyIndex);
  EXPECT_EQ(a.otpKeyFirstPos, b.otpKeyFirstPos);
  EXPECT_EQ(a.getsymKey, b.getsymKey);
  EXPECT_EQ(a.messageKey, b.messageKey);
  EXPECT_EQ(a.messageKeyIndex, b.messageKeyIndex);
  EXPECT_EQ(a.messageKeyFirstPos, b.messageKeyFirstPos);
  EXPECT_EQ(a.symKey, b.symKey);
  EXPECT_EQ(a.recipientCode, b.recipientCode);
  EXPECT_EQ(a.error, b.error);
}

using SaveFn = void (*)(sqlite3*, const RatchetCPP&, const std::string&, const std::string&);
using GetFn = RatchetCPP (*)(sqlite3*, const std::string&, const std::string&);
// Pairs a layer's table name with its save and read functions, so one test body runs the same
// checks over every layer. The two strings in both signatures are the ordered address pair.
struct Layer {
  const char* table;
  SaveFn save;
  GetFn get;
};
const Layer kLayers[] = {
    {"ratchets", save_ratc_to_db, get_ratc_from_db},
    {"ratchets_layer1", save_ratc_to_db_layer1, get_ratc_from_db_layer1},
    {"ratchets_layer2", save_ratc_to_db_layer2, get_ratc_from_db_layer2},
};

// Every test starts in a fresh temporary directory with db_ already opened on kFile with kKey and
// all four tables created. TearDown closes db_ only if a test left it open, then returns to the
// old directory and removes the temporary one with all its files.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/vek_store_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    // The captured output is dropped, so a successful setup prints nothing into the test log.
    open_and_prepare(kKey);
  }
  void TearDown() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // The start-up sequence for a tunnel store: open with the key, journal mode, busy time-out,
  // the four tables.
  Captured open_and_prepare(const char* key) {
    // Runs the whole sequence inside capture, so whatever any step prints on descriptor 1 or 2
    // comes back to the caller instead of reaching the test output. db_ is captured by reference,
    // so the handle opened here is the fixture's own.
    return capture([&] {
      open_encrypted_db(db_, kFile, key);
      enable_wal_mode(db_);
      set_busy_timeout(db_);
      create_ratc_table(db_);
      create_ratc_layer1_table(db_);
      create_ratc_layer2_table(db_);
      create_rsa_keys_storage_table(db_);
    });
  }
  // db_ is nulled after closing so that open_and_prepare assigns it afresh. The captured text is
  // copied out only when the caller asks for it.
  void reopen(const char* key, Captured* printed = nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Captured c = open_and_prepare(key);
    if (printed != nullptr) *printed = c;
  }
  // Returns -1 when the table cannot be queried (for example, it does not exist) or no row comes
  // back, which keeps a missing table apart from an empty one. The table name is concatenated
  // because SQL parameters cannot stand for identifiers.
  int count_rows(const char* table) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table + ";";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return -1;
    int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

  fs::path old_cwd_;
  fs::path dir_;
  sqlite3* db_ = nullptr;
};

// Removes the file SetUp made, so the start-up runs against no file at all. It must then print
// nothing on either stream and leave all four tables present and empty.
TEST_F(StoreTest, OpensAndPreparesSilently) {
  sqlite3_close_v2(db_);
  db_ = nullptr;
  fs::remove(kFile);
  const Captured c = open_and_prepare(kKey);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out, "");
  ASSERT_NE(db_, nullptr);
  for (const Layer& layer : kLayers) EXPECT_EQ(count_rows(layer.table), 0) << layer.table;
  EXPECT_EQ(count_rows("rsa_keys_storage"), 0);
}

TEST_F(StoreTest, EachLayerSavesAndReadsItsOwnRowsByDirection) {
  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    const Layer& layer = kLayers[i];
    // The bases differ per layer: sends use 0, 100 and 200, receives use 1000, 1001 and 1002. All
    // six records differ in every field, so a read from the wrong table or direction cannot pass.
    const RatchetCPP send = sample(std::string(layer.table) + "-LD", 100 * static_cast<int>(i));
    const RatchetCPP recv = sample(std::string(layer.table) + "-DL", 1000 + static_cast<int>(i));
    const Captured c = capture([&] {
      layer.save(db_, send, L, D);
      layer.save(db_, recv, D, L);
    });
    EXPECT_EQ(c.err, "") << layer.table;
    expect_same(layer.get(db_, L, D), send);
    expect_same(layer.get(db_, D, L), recv);
    // Two rows, one per direction: the reversed pair did not overwrite the first.
    EXPECT_EQ(count_rows(layer.table), 2) << layer.table;
  }
  // Each layer read back its own rows above, so no member writes another member's table.
  for (const Layer& layer : kLayers)
    EXPECT_EQ(layer.get(db_, L, D).validationCode, std::string("vc-") + layer.table + "-LD");
  // sqlite3_get_autocommit is nonzero only when no transaction is open, so every save here ended
  // the transaction it worked in.
  EXPECT_EQ(sqlite3_get_autocommit(db_), 1) << "a save left its transaction open";
}

// The second save under the same pair leaves one row holding the second record's values. Each
// layer is checked in its own table, so earlier iterations do not affect the count.
TEST_F(StoreTest, SavingTheSamePairAgainReplacesTheRow) {
  for (const Layer& layer : kLayers) {
    capture([&] {
      layer.save(db_, sample("first", 1), L, D);
      layer.save(db_, sample("second", 2), L, D);
    });
    expect_same(layer.get(db_, L, D), sample("second", 2));
    EXPECT_EQ(count_rows(layer.table), 1) << layer.table;
  }
}

// With no row stored, each read returns a record with isValid false and an execute-failure
// message. Copying that message into a default record lets expect_same confirm that every other
// field kept its default.
TEST_F(StoreTest, MissingRowGivesAnInvalidDefaultRecord) {
  for (const Layer& layer : kLayers) {
    const RatchetCPP r = layer.get(db_, L, D);
    EXPECT_FALSE(r.isValid) << layer.table;
    EXPECT_TRUE(starts_with(r.error, "Failed to execute SQL statement: ")) << r.error;
    RatchetCPP expected;  // every other field keeps its default
    expected.error = r.error;
    expect_same(r, expected);
  }
}

// Pins the current behaviour: a record saved with isValid false reads back with isValid true. A
// read's flag therefore does not echo the stored one.
TEST_F(StoreTest, StoredInvalidFlagIsReadAsValid) {
  for (const Layer& layer : kLayers) {
    RatchetCPP r = sample("flag", 5);
    r.isValid = false;
    capture([&] { layer.save(db_, r, L, D); });
    EXPECT_TRUE(layer.get(db_, L, D).isValid) << layer.table;
  }
}

TEST_F(StoreTest, KeyPairsSaveReadAndDelete) {
  unsigned char pk[kBoxKeyBytes];
  unsigned char sk[kBoxKeyBytes];
  // pk counts up from 0 and sk counts down from 0xff, so the two keys differ at every index and a
  // swapped pair would be caught.
  for (std::size_t i = 0; i < kBoxKeyBytes; ++i) {
    pk[i] = static_cast<unsigned char>(i);
    sk[i] = static_cast<unsigned char>(0xff - i);  // includes zero bytes in pk: stored as blobs
  }
  Captured c = capture([&] { save_rsa_keys_to_db(db_, D, L, pk, sk); });
  EXPECT_EQ(c.err, "");
  // Saved as (D, L) and read back with the same order. The byte comparison uses memcmp because the
  // keys are raw bytes, not text.
  auto [pub, sec] = get_rsa_keys_from_db(db_, D, L);
  ASSERT_EQ(pub.size(), kBoxKeyBytes);
  ASSERT_EQ(sec.size(), kBoxKeyBytes);
  EXPECT_EQ(std::memcmp(pub.data(), pk, kBoxKeyBytes), 0);
  EXPECT_EQ(std::memcmp(sec.data(), sk, kBoxKeyBytes), 0);

  // The pair is keyed by direction: (L, D) holds nothing.
  try {
    // The read is expected to throw a runtime_error; ADD_FAILURE runs only if it returns instead.
    get_rsa_keys_from_db(db_, L, D);
    ADD_FAILURE() << "no keys stored under (L, D)";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(starts_with(e.what(), "No RSA keys found or error executing SQL statement: "))
        << e.what();
  }

  c = capture([&] {
    delete_rsa_keys_from_db(db_, D, L);
    delete_rsa_keys_from_db(db_, D, L);  // no row left: completes silently
  });
  EXPECT_EQ(c.err, "");
  // The first delete removed the row, and the second found nothing and printed nothing.
  EXPECT_EQ(count_rows("rsa_keys_storage"), 0);
  EXPECT_THROW(get_rsa_keys_from_db(db_, D, L), std::runtime_error);
}

TEST_F(StoreTest, FileIsUnreadableWithoutItsKeyAndKeepsRowsWithIt) {
  capture([&] {
    save_ratc_to_db_layer1(db_, sample("kept", 9), L, D);
    save_rsa_keys_to_db(db_, D, L, reinterpret_cast<const unsigned char*>(kKey),
                        reinterpret_cast<const unsigned char*>(kKey));
  });
  // Closing the last connection lets SQLite checkpoint its write-ahead log into kFile, so the raw
  // byte checks below see the saved rows in the main file.
  sqlite3_close_v2(db_);
  db_ = nullptr;

  char header[16] = {};
  std::ifstream raw(kFile, std::ios::binary);
  raw.read(header, sizeof header);
  ASSERT_EQ(raw.gcount(), 16);
  // A plain SQLite file starts with these 15 characters plus a null byte. Comparing 16 bytes
  // includes the literal's terminator, so any difference means the header is not stored as plain
  // SQLite.
  EXPECT_NE(std::memcmp(header, "SQLite format 3", 16), 0);
  std::ifstream whole(kFile, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(whole)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("vc-kept"), std::string::npos) << "row text stored in the clear";

  Captured wrong;
  // Same length as kKey but different. Every step after the open must report its own failure, each
  // checked by its message prefix below.
  reopen("ffffffffffffffffffffffffffffffff", &wrong);
  ASSERT_NE(db_, nullptr) << "keying never fails; the first read does";
  EXPECT_NE(wrong.err.find("Failed to set WAL mode: "), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("Failed to create table: "), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("Failed to create ratchets_layer1 table: "), std::string::npos);
  EXPECT_NE(wrong.err.find("Failed to create ratchets_layer2 table: "), std::string::npos);
  EXPECT_NE(wrong.err.find("Failed to create rsa_keys_storage table: "), std::string::npos);
  EXPECT_NE(wrong.err.find("SQLite error: "), std::string::npos);
  // Captured only to keep SQLCipher's own decryption log out of the test output.
  RatchetCPP unread;
  std::string rsa_failure;
  capture([&] {
    unread = get_ratc_from_db_layer1(db_, L, D);
    try {
      get_rsa_keys_from_db(db_, D, L);
    } catch (const std::runtime_error& e) {
      rsa_failure = e.what();
    }
  });
  EXPECT_FALSE(unread.isValid);
  // With the wrong key the failure comes at prepare time. This differs from the missing-row case,
  // where the statement prepares and the failure is at execute.
  EXPECT_TRUE(starts_with(unread.error, "Failed to prepare SQL statement: ")) << unread.error;
  EXPECT_TRUE(starts_with(rsa_failure, "Failed to prepare SQL statement: ")) << rsa_failure;

  Captured right;
  // Reopening with the right key must print nothing and return the same row and key pair. This
  // shows the failed attempt with the wrong key left the file intact.
  reopen(kKey, &right);
  EXPECT_EQ(right.err, "");
  expect_same(get_ratc_from_db_layer1(db_, L, D), sample("kept", 9));
  EXPECT_EQ(get_rsa_keys_from_db(db_, D, L).second.size(), kBoxKeyBytes);
}

TEST_F(StoreTest, FailedPrepareInASaveReportsAndLeavesNoTransactionOpen) {
  // Dropping the table makes the save's prepare step fail, and the error text names the table.
  ASSERT_EQ(sqlite3_exec(db_, "DROP TABLE ratchets_layer2;", nullptr, nullptr, nullptr), SQLITE_OK);
  const Captured c = capture([&] { save_ratc_to_db_layer2(db_, sample("x", 1), L, D); });
  EXPECT_TRUE(starts_with(c.err, "Failed to prepare SQL statement: ")) << c.err;
  EXPECT_NE(c.err.find("ratchets_layer2"), std::string::npos) << c.err;
  EXPECT_EQ(sqlite3_get_autocommit(db_), 1);
  // The next save on the connection starts its own transaction without complaint.
  const Captured next = capture([&] { save_ratc_to_db(db_, sample("y", 2), L, D); });
  EXPECT_EQ(next.err, "");
}

TEST_F(StoreTest, NullHandleIsReportedNotDereferenced) {
  const Captured c = capture([&] {
    // Each save must print the same line on stderr exactly once and not touch the null handle.
    save_ratc_to_db(nullptr, sample("n", 1), L, D);
    save_rsa_keys_to_db(nullptr, D, L, reinterpret_cast<const unsigned char*>(kKey),
                        reinterpret_cast<const unsigned char*>(kKey));
  });
  EXPECT_EQ(c.err,
            "Invalid database or statement pointer.\nInvalid database or statement pointer.\n");
  EXPECT_FALSE(get_ratc_from_db(nullptr, L, D).isValid);
  EXPECT_THROW(get_rsa_keys_from_db(nullptr, D, L), std::runtime_error);
}

// SQLite refuses BEGIN inside an open transaction and COMMIT outside one. Each helper returns
// false in that case and prints its own prefix.
TEST_F(StoreTest, TransactionMisuseIsReported) {
  Captured c = capture([&] {
    EXPECT_TRUE(begin_transaction(db_));
    EXPECT_FALSE(begin_transaction(db_));
    EXPECT_TRUE(commit_transaction(db_));
    EXPECT_FALSE(commit_transaction(db_));
  });
  EXPECT_NE(c.err.find("Failed to begin transaction: "), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("Failed to commit transaction: "), std::string::npos) << c.err;
}

TEST_F(StoreTest, DeleteRemovesOnlyTheNamedFile) {
  sqlite3_close_v2(db_);
  db_ = nullptr;
  // A side file with a related name. It must survive, showing the delete removes only the exact
  // name it is given.
  std::ofstream("kestrune_gateway_db0-wal") << "side";
  Captured c = capture([] { delete_encrypted_db(nullptr, kFile); });
  EXPECT_EQ(c.out, "Database deleted successfully.\n");
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(fs::exists(kFile));
  EXPECT_TRUE(fs::exists("kestrune_gateway_db0-wal"));

  // The second call finds no file and says so on stdout, not stderr.
  c = capture([] { delete_encrypted_db(nullptr, kFile); });
  EXPECT_EQ(c.out, "No such database exists.\n");
}

TEST_F(StoreTest, OpenFailureLeavesNoHandle) {
  // Set to its own address so the pointer starts non-null, and it is never dereferenced. The open
  // must then reset it to nullptr through the reference it takes.
  sqlite3* h = reinterpret_cast<sqlite3*>(&h);  // anything but null
  const Captured c = capture([&] { open_encrypted_db(h, "no_such_dir/store", kKey); });
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(starts_with(c.err, "Failed to open database: ")) << c.err;
}

TEST_F(StoreTest, GlobalHandlesByIndex) {
  // Indices outside the tunnel stores give nullptr rather than an out-of-range slot.
  EXPECT_EQ(store_handle(-1), nullptr);
  EXPECT_EQ(store_handle(kTunnelStoreCount), nullptr);
  EXPECT_EQ(store_slot(kAdminStoreIndex), &db10);
  EXPECT_EQ(store_slot(3), &db3);
  EXPECT_EQ(store_slot(11), nullptr);

  capture([] {
    open_encrypted_db(*store_slot(3), "kestrune_gateway_db3", kKey);
    open_encrypted_db(*store_slot(kAdminStoreIndex), "kestrune_gateway_db10", kKey);
  });
  ASSERT_NE(db3, nullptr);
  EXPECT_EQ(store_handle(3), db3);
  // The range is inclusive. (0, 9) closes and nulls db3, while kAdminStoreIndex alone is needed to
  // close db10.
  close_stores(0, 9);
  EXPECT_EQ(db3, nullptr);
  EXPECT_NE(db10, nullptr) << "the admin store is not one of 0-9";
  close_stores(kAdminStoreIndex, kAdminStoreIndex);
  EXPECT_EQ(db10, nullptr);
}

}  // namespace
