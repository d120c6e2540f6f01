// Failure counting, listing, blacklist.txt and the by-value peer check. Every test runs in its own
// temporary working directory, so blacklist.txt is never the repository's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "console/console_state.h"
#include "guard/blacklist.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {


// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so tests
// that care whether blacklist.txt exists check that with fs::exists instead.
std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binary mode and trunc make the file hold exactly the given text, with line feeds untranslated,
// so loadBlacklist sees the planted lines byte for byte.
void write_file(const char* name, const std::string& text) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

// Each handle_block call counts as one failed event for the address; with n of 0 nothing happens.
void fail_times(const std::string& address, int n) {
  for (int i = 0; i < n; ++i) handle_block(address);
}

// The same address appears literally in the expected printed and file texts below, so changing it
// means changing those strings too.
constexpr const char* kAddr = "10.20.0.2";

class BlacklistTest : public ::testing::Test {
 protected:
  // ipAttempts, blacklistedIps and allow_print are globals shared by every test, so each test
  // starts them empty and printing on. The move into a fresh directory makes every relative
  // blacklist.txt private to the test.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/vek_blacklist_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    ipAttempts.clear();
    blacklistedIps.clear();
    allow_print = true;
  }
  // The old working directory is restored before the temporary one is removed, so later tests
  // never run inside a deleted directory.
  void TearDown() override {
    ipAttempts.clear();
    blacklistedIps.clear();
    allow_print = true;
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  fs::path old_cwd_;
  fs::path dir_;
};

// Nine failures leave the address unlisted and write nothing. The tenth lists it, prints the
// notice and writes one line of address, count and a listed flag of 1.
TEST_F(BlacklistTest, TenthFailureListsAndWritesTheFile) {
  Captured c = capture([] { fail_times(kAddr, 9); });
  EXPECT_EQ(ipAttempts[kAddr], 9);
  EXPECT_EQ(blacklistedIps.count(kAddr), 0u);
  EXPECT_FALSE(fs::exists("blacklist.txt")) << "counts below the threshold are not written";
  EXPECT_EQ(c.out, "");

  c = capture([] { handle_block(kAddr); });
  EXPECT_EQ(ipAttempts[kAddr], 10);
  EXPECT_EQ(blacklistedIps.count(kAddr), 1u);
  EXPECT_EQ(c.out, "Blacklisted IP: 10.20.0.2 after too many failed auth events.\n");
  EXPECT_EQ(read_file("blacklist.txt"), "10.20.0.2 10 1\n");
}

// Once listed, further requests are only reported as ignored: the count stays at 10 and the file
// is not rewritten, whether printing is on or held.
TEST_F(BlacklistTest, ListedAddressKeepsItsCount) {
  capture([] { fail_times(kAddr, 10); });
  Captured c = capture([] { handle_block(kAddr); });
  EXPECT_EQ(c.out, "Ignored request from blacklisted IP: 10.20.0.2\n");
  EXPECT_EQ(ipAttempts[kAddr], 10);

  allow_print = false;
  c = capture([] { fail_times(kAddr, 3); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(ipAttempts[kAddr], 10);
  EXPECT_EQ(read_file("blacklist.txt"), "10.20.0.2 10 1\n");
}

// Holding printing hides only the notice; the listing and the file write still happen.
TEST_F(BlacklistTest, ListingIsSilentWhilePrintingIsHeld) {
  allow_print = false;
  const Captured c = capture([] { fail_times(kAddr, 10); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(blacklistedIps.count(kAddr), 1u);
  EXPECT_EQ(read_file("blacklist.txt"), "10.20.0.2 10 1\n");
}

// Any write includes unlisted addresses with flag 0. Line order is not fixed, so the test searches
// for each line and then compares total sizes to rule out extra lines.
TEST_F(BlacklistTest, FileHoldsEveryCountedAddress) {
  capture([] {
    fail_times("10.0.0.1", 3);
    fail_times(kAddr, 10);
  });
  const std::string file = read_file("blacklist.txt");
  EXPECT_NE(file.find("10.0.0.1 3 0\n"), std::string::npos) << file;
  EXPECT_NE(file.find("10.20.0.2 10 1\n"), std::string::npos) << file;
  EXPECT_EQ(file.size(), std::string("10.0.0.1 3 0\n10.20.0.2 10 1\n").size());
}

// A loaded count above the threshold does not list on its own. Listing is decided on the next
// failure, 12 becoming 13, which then lists and rewrites the file.
TEST_F(BlacklistTest, LoadedCountAboveThresholdListsOnTheNextFailure) {
  write_file("blacklist.txt", "10.20.0.2 12 0\n");
  loadBlacklist(ipAttempts, blacklistedIps);
  EXPECT_EQ(ipAttempts[kAddr], 12);
  EXPECT_EQ(blacklistedIps.count(kAddr), 0u);
  capture([] { handle_block(kAddr); });
  EXPECT_EQ(ipAttempts[kAddr], 13);
  EXPECT_EQ(blacklistedIps.count(kAddr), 1u);
  EXPECT_EQ(read_file("blacklist.txt"), "10.20.0.2 13 1\n");
}

// In each case, counted is the number of entries loaded into the map and listed the number in the
// set. Because loading stops at the first bad line, "c" must never appear. In "a 1 7", the flag 7
// still counts as listed, and 4294967296 (2^32) is rejected as a count.
TEST_F(BlacklistTest, LoadingStopsAtTheFirstMalformedLine) {
  struct Case {
    const char* what;
    const char* file;
    std::size_t counted;
    std::size_t listed;
  } cases[] = {
      {"second line empty", "a 1 0\n\nb 2 1\n", 1, 0},
      {"non-numeric count", "a 1 7\nb x 1\nc 2 1\n", 1, 1},
      {"missing flag", "a 4 1\nb 2\nc 2 1\n", 1, 1},
      {"count beyond 32 bits", "a 4 0\nb 4294967296 1\n", 1, 0},
      {"text after the third field ignored", "a 1 0 extra\nb 2 1\n", 2, 1},
      {"later line for the same text wins", "a 1 0\na 5 1\n", 1, 1},
      {"no final line feed", "a 1 0\nb 2 1", 2, 1},
  };
  for (const Case& c : cases) {
    std::unordered_map<std::string, int32_t> attempts;
    std::unordered_set<std::string> listed;
    write_file("blacklist.txt", c.file);
    loadBlacklist(attempts, listed);
    EXPECT_EQ(attempts.size(), c.counted) << c.what;
    EXPECT_EQ(listed.size(), c.listed) << c.what;
    EXPECT_EQ(attempts.count("c"), 0u) << c.what;
  }
  // When an address repeats, its later line replaces the earlier one: a ends with count 5, not 1
  // or 6.
  std::unordered_map<std::string, int32_t> attempts;
  std::unordered_set<std::string> listed;
  write_file("blacklist.txt", "a 1 0\na 5 1\n");
  loadBlacklist(attempts, listed);
  EXPECT_EQ(attempts["a"], 5);
}

// Without a file, loading neither clears nor adds entries.
TEST_F(BlacklistTest, MissingFileLeavesTheContainersAlone) {
  ipAttempts["x"] = 4;
  loadBlacklist(ipAttempts, blacklistedIps);
  EXPECT_EQ(ipAttempts.size(), 1u);
  EXPECT_EQ(ipAttempts["x"], 4);
  EXPECT_TRUE(blacklistedIps.empty());
}

// Removal prints its notice even with printing held, resets the count to 0 and rewrites the file
// with "0 0". Nine later failures then stay unlisted.
TEST_F(BlacklistTest, RemovingAListedAddressRewritesTheFile) {
  capture([] { fail_times(kAddr, 10); });
  const Captured c = capture([] {
    allow_print = false;  // the removal notice is printed regardless
    removeFromBlacklist(kAddr);
  });
  EXPECT_EQ(c.out, "Removed IP from blacklist: 10.20.0.2\n");
  EXPECT_EQ(ipAttempts[kAddr], 0);
  EXPECT_EQ(blacklistedIps.count(kAddr), 0u);
  EXPECT_EQ(read_file("blacklist.txt"), "10.20.0.2 0 0\n");
  // Counting starts again from zero.
  capture([] { fail_times(kAddr, 9); });
  EXPECT_EQ(blacklistedIps.count(kAddr), 0u);
}

// Removing an address that is not listed prints nothing and does not rewrite the file, so a reload
// brings back the count 7.
TEST_F(BlacklistTest, RemovingAnUnlistedAddressResetsOnlyMemory) {
  write_file("blacklist.txt", "10.20.0.2 7 0\n");
  loadBlacklist(ipAttempts, blacklistedIps);
  const Captured c = capture([] { removeFromBlacklist(kAddr); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(ipAttempts[kAddr], 0);
  EXPECT_EQ(read_file("blacklist.txt"), "10.20.0.2 7 0\n");
  // After a restart the old count is back.
  std::unordered_map<std::string, int32_t> attempts;
  std::unordered_set<std::string> listed;
  loadBlacklist(attempts, listed);
  EXPECT_EQ(attempts[kAddr], 7);

  removeFromBlacklist("10.9.9.9");  // never seen: gets an entry at 0
  EXPECT_EQ(ipAttempts.count("10.9.9.9"), 1u);
  EXPECT_EQ(ipAttempts["10.9.9.9"], 0);
}

// Counts are keyed by exact text, so five failures under each of two spellings of one address stay
// below ten.
TEST_F(BlacklistTest, TwoTextualFormsOfOneAddressCountSeparately) {
  capture([] {
    fail_times("fd00:20::2", 5);
    fail_times("fd00:0020:0000:0000:0000:0000:0000:0002", 5);
  });
  EXPECT_EQ(ipAttempts["fd00:20::2"], 5);
  EXPECT_EQ(ipAttempts["fd00:0020:0000:0000:0000:0000:0000:0002"], 5);
  EXPECT_TRUE(blacklistedIps.empty());
}

// A directory named blacklist.txt cannot be opened for writing. The error goes to stderr while the
// in-memory listing still happens.
TEST_F(BlacklistTest, UnwritableFileIsReportedAndMemoryStaysUpdated) {
  fs::create_directory("blacklist.txt");
  const Captured c = capture([] { fail_times(kAddr, 10); });
  EXPECT_EQ(c.err, "Unable to open file to save blacklist.\n");
  EXPECT_EQ(blacklistedIps.count(kAddr), 1u);
}

TEST_F(BlacklistTest, PeerCheckComparesAddressesByValue) {
  capture([] {
    fail_times("fd00:0020:0000:0000:0000:0000:0000:0002", 10);
    fail_times("10.20.0.1", 10);
    fail_times("fd00:30::7", 10);
    fail_times("not-an-address", 10);
  });
  struct Case {
    const char* peer;
    bool listed;
  } cases[] = {
      {"fd00:20::2", true},  // compressed peer text, full configured text
      {"fd00:0020:0000:0000:0000:0000:0000:0002", true},
      {"FD00:20:0:0:0:0:0:2", true},
      {"fd00:20::3", false},
      {"fd00:21::2", false},
      {"fd00:0030:0000:0000:0000:0000:0000:0007", true},  // full peer text, compressed listing
      {"fd00:0030:0000:0000:0000:0000:0000:0008", false},
      {"10.20.0.1", true},
      {"::ffff:10.20.0.1", true},  // IPv4 peer on a dual-stack socket
      {"10.20.0.10", false},
      {"::10.20.0.1", false},
      {"not-an-address", true},
      {"not-an-addres", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blacklisted_peer(c.peer), c.listed) << c.peer;
  EXPECT_FALSE(is_blacklisted_peer(nullptr));

  // The parsed copy follows the list.
  capture([] { removeFromBlacklist("fd00:0020:0000:0000:0000:0000:0000:0002"); });
  EXPECT_FALSE(is_blacklisted_peer("fd00:20::2"));
  EXPECT_TRUE(is_blacklisted_peer("10.20.0.1"));
  capture([] { fail_times("fd00:0020:0000:0000:0000:0000:0000:0002", 10); });
  EXPECT_TRUE(is_blacklisted_peer("fd00:20::2"));
}

// Loading the file alone is enough for the peer check to see the listing; no handle_block call is
// needed.
TEST_F(BlacklistTest, PeerCheckSeesALoadedList) {
  EXPECT_FALSE(is_blacklisted_peer("fd00:20::2"));
  write_file("blacklist.txt", "fd00:0020:0000:0000:0000:0000:0000:0002 10 1\n");
  loadBlacklist(ipAttempts, blacklistedIps);
  EXPECT_TRUE(is_blacklisted_peer("fd00:20::2"));
}

}  // namespace
