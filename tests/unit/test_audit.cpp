// Audit chain files: the record format, chaining and numbering, missing and damaged files, and the
// cached last record noticing a file changed underneath it. Each test runs in its own temporary
// working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "guard/audit.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {


// A file that cannot be opened reads as an empty string, so a missing file and an empty one
// compare alike.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& name, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test reads it.
  std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

// The zero byte in kMsgA shows that a message is hashed by its length and not cut at a NUL.
const std::vector<uint8_t> kMsgA = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
const std::vector<uint8_t> kMsgB = {'s', 'e', 'c', 'o', 'n', 'd'};

// A record's hash line is the decimal text of fnv1a over the message, which is what the expected
// records are built from.
std::string hash_of(const std::vector<uint8_t>& m) {
  return std::to_string(fnv1a(m.data(), m.size()));
}

void append(const std::string& path, const std::vector<uint8_t>& m) {
  handleDataBlockchain(path, m.data(), m.size());
}

// The four lines of one record.
std::string record(int32_t block, const std::string& previous, const std::string& hash) {
  return "block_" + std::to_string(block) + ":\n" + previous + "\n" + hash +
         "\n-block_end: " + std::to_string(block) + "\n";
}

// The name follows the source_destination_Incoming_Data pattern that IncomingAndOutgoingFileNames
// checks.
constexpr const char* kFile = "10.10.2.2_10.10.1.2_Incoming_Data";

class AuditTest : public ::testing::Test {
 protected:
  TempWorkDir work_{"vek-audit-test"};
  // Files set aside as damaged, by name.
  std::vector<std::string> damaged_files() {
    // Scans the current directory, which is the test's temporary one, for names containing
    // ".damaged-".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("."))
      if (e.path().filename().string().find(".damaged-") != std::string::npos)
        names.push_back(e.path().filename().string());
    return names;
  }
};

// These tests use no fixture because they touch no files. An empty input must give the offset
// basis, 14695981039346656037, which EmptyCiphertextHashesToTheOffsetBasis also expects as a hash
// line.
TEST(Fnv1a, PublishedVectors) {
  auto h = [](const std::string& s) {
    return fnv1a(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(fnv1a(nullptr, 0), 14695981039346656037ULL);
  EXPECT_EQ(h("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(h("foobar"), 0x85944171f73967e8ULL);
}

// The block-wise path must give the byte-at-a-time result for every length (whole blocks, chunk
// boundaries, tails), every alignment and inputs that keep the low byte's carries busy.
TEST(Fnv1a, EqualsTheByteAtATimeDefinition) {
  // The fixed seed makes a failing length reproducible.
  std::mt19937_64 rng(7);
  // The 64 spare bytes keep the largest offset (33) plus the largest length (8999) inside the
  // buffer: 9032 < 9064.
  std::vector<uint8_t> buf(9000 + 64);
  const std::vector<std::function<uint8_t(std::size_t)>> fills = {
      [&](std::size_t) { return static_cast<uint8_t>(rng()); },
      [](std::size_t) { return uint8_t{0}; },
      [](std::size_t) { return uint8_t{0xFF}; },
      [](std::size_t i) { return static_cast<uint8_t>(i * 0xB3 + 0x25); },
  };
  // Lengths sit on either side of 64 and 2048 and their multiples, so whole blocks, chunk edges
  // and short tails are all covered.
  const std::size_t lengths[] = {0, 1, 63, 64, 65, 127, 128, 129, 191, 192, 1000, 1416, 2047, 2048,
                                 2049, 2111, 4096, 4160, 8999};
  for (std::size_t f = 0; f < fills.size(); ++f) {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = fills[f](i);
    for (std::size_t offset : {0, 1, 7, 33}) {
      for (std::size_t n : lengths) {
        const uint8_t* p = buf.data() + offset;
        ASSERT_EQ(fnv1a(p, n), fnv1a_reference(p, n)) << "fill " << f << " offset " << offset << " length " << n;
      }
    }
  }
  // Random lengths from 0 to 2999 at offset 0 cover cases that the fixed list misses.
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 3000;
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(rng());
    ASSERT_EQ(fnv1a(buf.data(), n), fnv1a_reference(buf.data(), n)) << "length " << n;
  }
}

// Appending to an existing empty file prints nothing. The first record names "-genesis" as its
// predecessor, and each later record names the hash line of the one before.
TEST_F(AuditTest, EmptyFileGetsTheGenesisRecordAndRecordsChain) {
  write_file(kFile, "");
  const Captured c = capture([] {
    append(kFile, kMsgA);
    append(kFile, kMsgB);
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(read_file(kFile),
            record(1, "-genesis", hash_of(kMsgA)) + record(2, hash_of(kMsgA), hash_of(kMsgB)));
}

TEST_F(AuditTest, EmptyCiphertextHashesToTheOffsetBasis) {
  write_file(kFile, "");
  handleDataBlockchain(kFile, nullptr, 0);
  EXPECT_EQ(read_file(kFile), record(1, "-genesis", "14695981039346656037"));
}

// After block 1999999 comes 2000000, and after that 2, not 1; the previous-hash chain runs on
// unbroken across the wrap.
TEST_F(AuditTest, NumberingWrapsFromTwoMillionToTwo) {
  const std::string before = record(1999998, "111", "222") + record(1999999, "222", "333");
  write_file(kFile, before);
  append(kFile, kMsgA);
  append(kFile, kMsgB);
  append(kFile, kMsgA);
  EXPECT_EQ(read_file(kFile), before + record(2000000, "333", hash_of(kMsgA)) +
                                  record(2, hash_of(kMsgA), hash_of(kMsgB)) +
                                  record(3, hash_of(kMsgB), hash_of(kMsgA)));
}

// A last block number already past 2000000 restarts at 2, and the chain keeps its previous hash
// ("2").
TEST_F(AuditTest, BlockNumberAtOrBeyondTheWrapRestartsAtTwo) {
  write_file(kFile, record(2500000, "1", "2"));
  append(kFile, kMsgA);
  EXPECT_EQ(read_file(kFile), record(2500000, "1", "2") + record(2, "2", hash_of(kMsgA)));
}

TEST_F(AuditTest, IncomingAndOutgoingFileNames) {
  write_file("10.10.2.2_10.10.1.2_Incoming_Data", "");
  write_file("10.10.1.2_10.10.2.2_Outgoing_Data", "");
  handleIncomingDataBlockchain("10.10.2.2", "10.10.1.2", kMsgA.data(), kMsgA.size());
  handleOutgoingDataBlockchain("10.10.1.2", "10.10.2.2", kMsgB.data(), kMsgB.size());
  EXPECT_EQ(read_file("10.10.2.2_10.10.1.2_Incoming_Data"), record(1, "-genesis", hash_of(kMsgA)));
  EXPECT_EQ(read_file("10.10.1.2_10.10.2.2_Outgoing_Data"), record(1, "-genesis", hash_of(kMsgB)));
}

// The first append only creates the empty file and reports it, so kMsgA is lost; the next append
// starts a genesis chain.
TEST_F(AuditTest, MissingFileIsCreatedAndTheMessageNotRecorded) {
  const Captured c = capture([] { append(kFile, kMsgA); });
  EXPECT_EQ(c.err, "Error opening digital audit file!\n");
  EXPECT_EQ(c.out, "Digital audit file created.\n");
  EXPECT_EQ(read_file(kFile), "");
  append(kFile, kMsgB);
  EXPECT_EQ(read_file(kFile), record(1, "-genesis", hash_of(kMsgB)));
}

// A plain name in the working directory is created like kFile, despite what its name suggests.
TEST_F(AuditTest, CheckAndCreateFileKeepsAnExistingFile) {
  Captured c = capture([] { checkAndCreateFile(kFile); });
  EXPECT_EQ(c.out, "Digital audit file created.\n");
  EXPECT_TRUE(fs::exists(kFile));
  write_file(kFile, record(1, "-genesis", "5"));
  c = capture([] { checkAndCreateFile(kFile); });
  EXPECT_EQ(c.out, "Digital audit file already exists.\n");
  EXPECT_EQ(read_file(kFile), record(1, "-genesis", "5"));

  c = capture([] { checkAndCreateFile("no_such_dir_name"); });
  EXPECT_EQ(c.out, "Digital audit file created.\n");
}

// For each case the file is moved aside whole under a name beginning with kFile plus ".damaged-",
// the parse error and the new name are printed, and kMsgA starts a fresh genesis chain. A 32-bit
// overflow and a non-numeric number both count as a missing marker.
TEST_F(AuditTest, DamagedFileIsSetAsideAndANewChainStarts) {
  struct Case {
    const char* what;
    std::string content;
    const char* error;
  } cases[] = {
      {"no marker line", "block_1:\n-genesis\n123\n", "'-block_end: ' not found in the file"},
      {"non-numeric block number", record(1, "-genesis", "9") + "block_2:\n9\n10\n-block_end: x\n",
       "'-block_end: ' not found in the file"},
      {"block number beyond 32 bits", "block_1:\n-genesis\n9\n-block_end: 99999999999\n",
       "'-block_end: ' not found in the file"},
      {"blank hash line", "block_1:\n-genesis\n  \t\n-block_end: 1\n",
       "Failed to read hash from the line"},
      {"marker on the first line", "-block_end: 4\n", "Failed to read hash from the line"},
      {"unrelated text", "hello\nworld\n", "'-block_end: ' not found in the file"},
  };
  for (const Case& c : cases) {
    write_file(kFile, c.content);
    const Captured printed = capture([] { append(kFile, kMsgA); });
    const std::vector<std::string> aside = damaged_files();
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(aside[0].rfind(std::string(kFile) + ".damaged-", 0), 0u) << aside[0];
    EXPECT_EQ(read_file(aside[0]), c.content) << c.what;
    EXPECT_EQ(printed.err,
              std::string(c.error) + "\nDamaged digital audit file set aside as " + aside[0] + "\n")
        << c.what;
    EXPECT_EQ(read_file(kFile), record(1, "-genesis", hash_of(kMsgA))) << c.what;
    // Removing the set-aside file keeps the next case's count at exactly one.
    fs::remove(aside[0]);
  }
}

// Three set-asides run back to back, so their names must still differ; the contents are sorted
// because directory order is unspecified.
TEST_F(AuditTest, SettingAsideTwiceInOneSecondKeepsBothFiles) {
  write_file(kFile, "junk\n");
  capture([] { append(kFile, kMsgA); });
  write_file(kFile, "more junk\n");
  capture([] { append(kFile, kMsgA); });
  write_file(kFile, "still junk\n");
  capture([] { append(kFile, kMsgA); });
  std::vector<std::string> aside = damaged_files();
  ASSERT_EQ(aside.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& name : aside) contents.push_back(read_file(name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"junk\n", "more junk\n", "still junk\n"}));
}

TEST_F(AuditTest, LastRecordBehindALongHashLineIsFound) {
  // A hash line longer than one backward read, and plenty of history before it.
  std::string history;
  // 300 earlier records make the file long, and the 10000-character hash line of block 301 forces
  // the search past one backward read before the marker's record is complete.
  for (int i = 1; i <= 300; ++i) history += record(i, i == 1 ? "-genesis" : "7", "7");
  const std::string long_hash(10000, '4');
  history += "block_301:\n7\n" + long_hash + "\n-block_end: 301\n";
  write_file(kFile, history);
  append(kFile, kMsgA);
  EXPECT_EQ(read_file(kFile), history + record(302, long_hash, hash_of(kMsgA)));
}

TEST_F(AuditTest, HashLineTakesItsFirstTokenAndMarkerMayFollowText) {
  // Leading blanks are skipped and only "6543" is taken as the previous hash. The marker is found
  // after "end ", so the next block is 9.
  write_file(kFile, "block_8:\n5\n  6543 trailing words\nend -block_end: 8\n");
  append(kFile, kMsgA);
  EXPECT_EQ(read_file(kFile).substr(read_file(kFile).find("block_9")),
            record(9, "6543", hash_of(kMsgA)));
}

TEST_F(AuditTest, CachedRecordYieldsToAFileChangedUnderneath) {
  write_file(kFile, "");
  // The cache must be checked against the file on every append: each change below alters what the
  // next record continues from.
  append(kFile, kMsgA);  // the last record is now cached
  const std::string first = record(1, "-genesis", hash_of(kMsgA));

  // Appended by hand: the next record continues the hand-written one.
  write_file(kFile, first + record(7, "x", "555"));
  append(kFile, kMsgB);
  EXPECT_EQ(read_file(kFile), first + record(7, "x", "555") + record(8, "555", hash_of(kMsgB)));

  // Cut back to its first record: the next record follows that one.
  fs::resize_file(kFile, first.size());
  append(kFile, kMsgB);
  EXPECT_EQ(read_file(kFile), first + record(2, hash_of(kMsgA), hash_of(kMsgB)));

  // Truncated to nothing: a new chain.
  fs::resize_file(kFile, 0);
  append(kFile, kMsgA);
  EXPECT_EQ(read_file(kFile), first);

  // Replaced by another file of exactly the same size: only its identity differs.
  std::string other = first;
  const std::string h = hash_of(kMsgA);
  // Every digit of the hash becomes '1', so the size stays the same. The rename puts a different
  // file under the path, and the expected output shows that the next record takes the new file's
  // hash line.
  other.replace(other.find(h), h.size(), std::string(h.size(), '1'));
  write_file("replacement", other);
  fs::rename("replacement", kFile);
  ASSERT_EQ(fs::file_size(kFile), first.size());
  append(kFile, kMsgB);
  EXPECT_EQ(read_file(kFile), other + record(2, std::string(h.size(), '1'), hash_of(kMsgB)));

  // Removed: reported and recreated, as for any missing file.
  fs::remove(kFile);
  // A removed file behaves like a first-time missing file: reported, recreated empty, and this
  // message not recorded.
  const Captured c = capture([] { append(kFile, kMsgA); });
  EXPECT_EQ(c.err, "Error opening digital audit file!\n");
  append(kFile, kMsgB);
  EXPECT_EQ(read_file(kFile), record(1, "-genesis", hash_of(kMsgB)));
}

TEST_F(AuditTest, PathWithADirectoryIsRefused) {
  fs::create_directory("sub");
  const Captured c = capture([] {
    // Both calls are refused: the error names the path, nothing goes to standard output, and no
    // file is created inside the directory.
    append("sub/file", kMsgA);
    checkAndCreateFile("sub/file");
  });
  EXPECT_NE(c.err.find("Refusing digital audit file name with a directory separator: sub/file"),
            std::string::npos)
      << c.err;
  EXPECT_EQ(c.out, "");
  EXPECT_FALSE(fs::exists("sub/file"));
}

}  // namespace
