// vek-audit against files written by the gateway's own audit writer, and against the faults an
// operator must be told about: a changed hash, a missing record, bad numbering at the wrap, a torn
// last record, and pairs that match, lack records or diverge.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "guard/audit.h"
#include "test_util.h"
#include "tools/audit_chain.h"
#include "tools/vek_audit.h"

namespace {

namespace fs = std::filesystem;

// Whole file as bytes; empty when the file cannot be opened.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so write_all(path, "") leaves an existing or new file empty.
void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Splits on line feeds and drops them. A final line feed adds no empty last element, and a
// carriage return stays part of its line. join restores a line feed after every line, so
// join(lines_of(t)) == t whenever t ends in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct ToolRun {
  int status;
  std::string out;
};

// Puts the program name in front as argv[0]. argv points into args, which outlives the call, and
// only stdout is captured.
ToolRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "vek-audit");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  CapturedOutput captured(1);
  const int status = vek_audit_main(static_cast<int>(argv.size()), argv.data());
  return ToolRun{status, captured.text()};
}

class VekAudit : public ::testing::Test {
 protected:
  // The writer takes bare file names in the working directory, as the gateway uses it.
  TempWorkDir work_{"vek-audit"};

  // A file holding one record per message, appended by the gateway's own writer.
  std::string written(const std::string& name, const std::vector<std::string>& messages) {
    const std::string path = name;
    write_all(path, "");
    for (const auto& m : messages)
      handleDataBlockchain(path, reinterpret_cast<const uint8_t*>(m.data()), m.size());
    return path;
  }
};

const std::vector<std::string> kSix = {"m1", "m2", "m3", "m4", "m5", "m6"};

TEST_F(VekAudit, FilesFromTheWriterVerify) {
  const std::string a = written("a", kSix);
  const std::string empty = written("empty", {});
  // verify takes several files and reports each one. An empty file is a valid chain of 0 records.
  ToolRun r = run({"verify", a, empty});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(a + ": 6 records, chain valid\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(empty + ": 0 records, chain valid\n"), std::string::npos) << r.out;
}

// Each case damages a good six-record file; the report names the line of the first broken record.
TEST_F(VekAudit, FirstBrokenRecordIsReportedWithItsLine) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> damage;
    int line;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"changed hash of record 3", [](auto& l) { l[10] = "12345"; }, 14, "does not equal the hash 12345 of block_3"},
      {"record 3 missing", [](auto& l) { l.erase(l.begin() + 8, l.begin() + 12); }, 9,
       "block_4 follows block_2 (line 5), expected block_3"},
      {"records 2 and 3 swapped",
       [](auto& l) { std::rotate(l.begin() + 4, l.begin() + 8, l.begin() + 12); }, 5, "block_3 follows block_1"},
      {"first record not block 1", [](auto& l) { l.erase(l.begin(), l.begin() + 4); }, 1,
       "the first record is block_2, expected block_1"},
      {"genesis replaced", [](auto& l) { l[1] = "0"; }, 2, "block_1 must name \"-genesis\""},
      {"genesis in a later record", [](auto& l) { l[13] = "-genesis"; }, 14, "previous hash \"-genesis\""},
      {"end marker disagrees", [](auto& l) { l[7] = "-block_end: 7"; }, 8, "expected \"-block_end: 2\""},
      {"hash not a number", [](auto& l) { l[6] = "12a"; }, 7, "not an unsigned 64-bit decimal number"},
      {"hash beyond 64 bits", [](auto& l) { l[22] = "18446744073709551616"; }, 23, "not an unsigned 64-bit"},
      {"carriage return", [](auto& l) { l[4] += "\r"; }, 5, "found \"block_2:\\x0d\""},
      {"torn last record", [](auto& l) { l.resize(22); }, 21, "ends inside the record of block_6 (2 of its 4 lines)"},
  };
  const std::string good = read_all(written("good", kSix));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy of the good file's lines, so the damage does not carry over
    // between cases.
    auto lines = lines_of(good);
    c.damage(lines);
    const std::string path = "damaged";
    write_all(path, join(lines));
    ToolRun r = run({"verify", path});
    EXPECT_EQ(r.status, 1);
    // rfind(x, 0) == 0 means the output begins with x: the report opens with the path and the
    // first broken line.
    EXPECT_EQ(r.out.rfind(path + ": line " + std::to_string(c.line) + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST_F(VekAudit, LastLineWithoutLineFeedAndUnreadableFilesFail) {
  std::string text = read_all(written("a", kSix));
  text.pop_back();
  const std::string path = "noeol";
  write_all(path, text);
  // One good file, one damaged file and one missing file. verify reports all three, and the exit
  // status is 1 because at least one failed.
  ToolRun r = run({"verify", written("fine", kSix), path, "absent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(path + ": line 24: last line has no line feed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("absent: cannot be read: No such file or directory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fine: 6 records, chain valid"), std::string::npos) << r.out;
}

// A chain across the wrap: 1999999 records made here, then blocks 2000000 and 2 appended by the
// gateway's writer. The same file with the record after 2000000 numbered 1 or 2000001 is broken.
TEST_F(VekAudit, NumberingWrapsFromTwoMillionToTwo) {
  const std::string path = "long";
  {
    std::ofstream out(path, std::ios::binary);
    std::string prev;
    char buf[96];
    for (int n = 1; n <= 1999999; ++n) {
      // Each record's hash is a distinct decimal derived from n, and each record names the
      // previous record's hash. The chain links correctly without the writer.
      const std::string hash = std::to_string(1000003ull * static_cast<unsigned long long>(n));
      int len = std::snprintf(buf, sizeof buf, "block_%d:\n%s\n%s\n-block_end: %d\n", n,
                              n == 1 ? "-genesis" : prev.c_str(), hash.c_str(), n);
      out.write(buf, len);
      prev = hash;
    }
  }
  const std::string a = "after-wrap-1", b = "after-wrap-2";
  handleDataBlockchain(path, reinterpret_cast<const uint8_t*>(a.data()), a.size());
  // File size after block_2000000, which is the offset where the next record (block_2) starts.
  const auto wrapped_at = fs::file_size(path);
  handleDataBlockchain(path, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  // Passes true here, where ok.records is read. The check at 872 passes false and reads only the
  // verdict, line and count.
  const ChainCheck ok = check_audit_file(path, true);
  ASSERT_TRUE(ok.valid) << ok.error_line << ": " << ok.error;
  EXPECT_EQ(ok.record_count, 2000001u);
  ASSERT_EQ(ok.records.size(), 2000001u);
  EXPECT_EQ(ok.records[1999999].block, 2000000);
  EXPECT_EQ(ok.records[2000000].block, 2);
  EXPECT_EQ(ok.records[2000000].line, 4ull * 2000000 + 1);
  // The stored hash is fnv1a of the message bytes themselves.
  EXPECT_EQ(ok.records[2000000].hash, fnv1a(reinterpret_cast<const uint8_t*>(b.data()), b.size()));

  const std::string last_record = read_all(path).substr(wrapped_at);
  ASSERT_EQ(last_record.rfind("block_2:\n", 0), 0u) << last_record;
  for (const char* wrong : {"1", "2000001"}) {
    SCOPED_TRACE(wrong);
    std::string bad = last_record;
    // The first 7 characters are "block_2". Replacing them keeps the colon, and the end marker is
    // rewritten to match, so only the number after the wrap is wrong.
    bad.replace(0, 7, std::string("block_") + wrong);
    const std::string end = "-block_end: 2\n";
    bad.replace(bad.size() - end.size(), end.size(), std::string("-block_end: ") + wrong + "\n");
    // Truncates back to the wrap point before each append, so each variant replaces the last
    // record instead of adding to it.
    fs::resize_file(path, wrapped_at);
    std::ofstream(path, std::ios::binary | std::ios::app) << bad;
    const ChainCheck c = check_audit_file(path, false);
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(c.error_line, 4ull * 2000000 + 1);
    // The count stops at the 2000000 records before the bad one.
    EXPECT_EQ(c.record_count, 2000000u);
    EXPECT_NE(c.error.find(std::string("block_") + wrong), std::string::npos) << c.error;
  }
}

// The sender's outgoing file against receivers' incoming files of the same direction.
TEST_F(VekAudit, PairReportsMatchesGapsAndDivergence) {
  // The file names follow the outgoing and incoming convention that the help text names.
  const std::string out = written("L_D_Outgoing_Data", kSix);
  struct Case {
    const char* name;
    std::vector<std::string> received;
    std::vector<std::string> extra_args;
    int status;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {"same messages", kSix, {}, 0, {"matching: 6 records", "result: the files match"}},
      {"receiver missed the last two", {"m1", "m2", "m3", "m4"}, {}, 1,
       {"matching: 4 records", "first divergence after 4 matching records: outgoing record 5 (block_5, line 17)",
        "incoming: end of file after 4 records",
        "only in OUTGOING: outgoing records 5-6 (block_5 to block_6, lines 17-24): sent, but not recorded",
        "result: the files do not match"}},
      {"receiver refused the third", {"m1", "m2", "m4", "m5", "m6"}, {}, 1,
       {"matching: 5 records", "only in OUTGOING: outgoing record 3 (block_3, line 9)",
        "only in OUTGOING: 1, only in INCOMING: 0, differing: 0"}},
      {"receiver holds a key message", {"m1", "m2", "reset", "m3", "m4", "m5", "m6"}, {}, 1,
       {"only in INCOMING: incoming record 3 (block_3, line 9)", "result: the files do not match"}},
      {"key message allowed", {"m1", "m2", "reset", "m3", "m4", "m5", "m6"}, {"--allow-receiver-only"}, 0,
       {"matching: 6 records", "only in INCOMING: 1", "apart from records only the receiver holds (allowed)"}},
      {"diverging fourth message", {"m1", "m2", "m3", "x4", "m5", "m6"}, {"--allow-receiver-only"}, 1,
       {"first divergence after 3 matching records: outgoing record 4 (block_4, line 13) hash ",
        "differ: outgoing record 4 (block_4, line 13) and incoming record 4 (block_4, line 13)",
        "only in OUTGOING: 0, only in INCOMING: 0, differing: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = written("L_D_Incoming_Data", c.received);
    std::vector<std::string> args = {"pair"};
    // Options go before the two files; the outgoing file comes first.
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back(out);
    args.push_back(in);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const char* s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    fs::remove(in);
  }
}

// A receiver's file rewritten with a different last hash still chains; only the pair shows it.
// A broken chain fails the pair even when the hashes agree.
TEST_F(VekAudit, PairCatchesWhatOneChainCannot) {
  const std::string out = written("o", kSix);
  auto lines = lines_of(read_all(written("i", kSix)));
  lines[22] = "42";
  write_all("i", join(lines));
  EXPECT_EQ(run({"verify", "i"}).status, 0);
  ToolRun r = run({"pair", out, "i"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("incoming record 6 (block_6, line 21) hash 42"), std::string::npos) << r.out;

  lines = lines_of(read_all(out));
  lines[1] = "-genesis ";
  write_all("broken", join(lines));
  r = run({"pair", "broken", written("i2", kSix)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("broken: line 2: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result: the files do not match"), std::string::npos) << r.out;
}

TEST_F(VekAudit, UsageAndHelp) {
  ToolRun help = run({"help"});
  EXPECT_EQ(help.status, 0);
  for (const char* s : {"vek-audit verify FILE...", "block_<N>:", "-genesis", "-block_end: <N>", "2000000",
                        "FNV-1a", "_Outgoing_Data", "_Incoming_Data"})
    EXPECT_NE(help.out.find(s), std::string::npos) << s;
  // Usage errors return 2: no command, verify without files, pair with one file, or an unknown
  // command. This keeps them apart from 1, a failed check.
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"verify"}).status, 2);
  EXPECT_EQ(run({"pair", "only-one"}).status, 2);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
}

}  // namespace
