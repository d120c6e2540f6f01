// The vek-audit commands: reports on standard output, usage errors on standard error.
#include "tools/vek_audit.h"

#include <cstring>
#include <string>

#include "console/out.h"
#include "tools/audit_chain.h"

namespace {

// Caps only the printed runs; the totals still cover every segment.
constexpr std::size_t kMaxListedGaps = 20;

const char kHelp[] =
    "Usage:\n"
    "  vek-audit verify FILE...\n"
    "      Checks the hash chain of each audit file. Prints \"FILE: N records, chain valid\", or\n"
    "      \"FILE: line L: <what is wrong>\" for the first broken record.\n"
    "  vek-audit pair [--allow-receiver-only] OUTGOING INCOMING\n"
    "      Compares one direction of a tunnel: OUTGOING is the sending gateway's\n"
    "      <LOCAL_IP>_<DEST_IP>_Outgoing_Data, INCOMING the receiving gateway's file of the same\n"
    "      direction, <its DEST_IP>_<its LOCAL_IP>_Incoming_Data. Both chains are verified, then\n"
    "      the hashes are matched message by message: the report gives the number of matching\n"
    "      records, the first point where the files diverge and every run of records that only\n"
    "      one side holds. Stop both gateways first, so that no message is in flight.\n"
    "      The receiver also records the key-management messages it verifies (reset requests\n"
    "      and replies, connection tests), which the sender does not record; after such\n"
    "      exchanges, --allow-receiver-only accepts records present only in INCOMING.\n"
    "  vek-audit help\n"
    "      Prints this text.\n"
    "\n"
    "Exit status: 0 when everything checked verifies, 1 when something does not, 2 for a usage\n"
    "error.\n"
    "\n"
    "Audit file format. A gateway keeps two files per tunnel in its working directory, plain\n"
    "text: <LOCAL_IP>_<DEST_IP>_Outgoing_Data (every data and turn message it sends) and\n"
    "<DEST_IP>_<LOCAL_IP>_Incoming_Data (every message from the other gateway whose token\n"
    "verified). Each message adds one record of four lines, each ending in a single line feed:\n"
    "  block_<N>:\n"
    "  -genesis              (block 1) or the hash line of the record before\n"
    "  <hash>                64-bit FNV-1a of the message's ChaCha20-Poly1305 ciphertext,\n"
    "                        tag included, as an unsigned decimal number\n"
    "  -block_end: <N>\n"
    "A file starts at block 1; every next record is numbered N + 1, and the record after\n"
    "block 2000000 is numbered 2 (not 1). An empty file holds no records and is valid. A file\n"
    "that the gateway found damaged is renamed to <name>.damaged-<unix seconds> and a new file\n"
    "is started at block 1.\n"
    "\n"
    "What the chain proves: a record changed, removed, inserted or reordered inside a file\n"
    "breaks the link of the record after it. The chain holds no secret, so a file rewritten\n"
    "whole (or a changed last record) is caught only by comparing it with the other gateway's\n"
    "file of the same direction: use pair.\n";

// Goes to standard error, keeping standard output for reports.
void usage_error(const char* what) {
  err_printf("vek-audit: %s\n", what);
  err_puts("Run \"vek-audit help\" for usage.");
}

// Prints one line per file and returns true only for a readable file with a valid chain.
bool report_chain(const std::string& path, const ChainCheck& c) {
  if (!c.readable) {
    con_printf("%s: %s\n", path.c_str(), c.error.c_str());
  } else if (c.valid) {
    // Cast so the argument matches %llu whatever type uint64_t is.
    con_printf("%s: %llu records, chain valid\n", path.c_str(), static_cast<unsigned long long>(c.record_count));
  } else {
    con_printf("%s: line %llu: %s\n", path.c_str(), static_cast<unsigned long long>(c.error_line), c.error.c_str());
  }
  return c.readable && c.valid;
}

int run_verify(int argc, char** argv) {
  if (argc < 3) {
    usage_error("verify needs at least one FILE");
    return 2;
  }
  bool all = true;
  // The report call comes before "&& all", so every file is still checked and printed after a
  // failure.
  for (int k = 2; k < argc; ++k) all = report_chain(argv[k], check_audit_file(argv[k], false)) && all;
  return all ? 0 : 1;
}

// first is 0-based but printed 1-based, and count must be at least 1. The line range ends at
// b.line + 3, the last record's "-block_end" line. For example, first 4 and count 3 print "records
// 5-7".
std::string describe(const char* side, const std::vector<AuditRecord>& r, std::size_t first, std::size_t count) {
  const AuditRecord& a = r[first];
  if (count == 1)
    return std::string(side) + " record " + std::to_string(first + 1) + " (block_" + std::to_string(a.block) +
           ", line " + std::to_string(a.line) + ")";
  const AuditRecord& b = r[first + count - 1];
  return std::string(side) + " records " + std::to_string(first + 1) + "-" + std::to_string(first + count) +
         " (block_" + std::to_string(a.block) + " to block_" + std::to_string(b.block) + ", lines " +
         std::to_string(a.line) + "-" + std::to_string(b.line + 3) + ")";
}

std::string at_position(const char* side, const std::vector<AuditRecord>& r, std::size_t pos) {
  // pos equals size when that side had no records left at the divergence.
  if (pos >= r.size()) return std::string(side) + ": end of file after " + std::to_string(r.size()) + " records";
  return describe(side, r, pos, 1) + " hash " + std::to_string(r[pos].hash);
}

void report_segment(const PairSegment& s, const std::vector<AuditRecord>& out, const std::vector<AuditRecord>& in) {
  switch (s.kind) {
    case PairGap::OnlyOutgoing:
      con_printf("only in OUTGOING: %s: sent, but not recorded by the receiver\n",
                 describe("outgoing", out, s.out_first, s.out_count).c_str());
      break;
    case PairGap::OnlyIncoming:
      con_printf("only in INCOMING: %s: recorded by the receiver, absent from the sender's file\n",
                 describe("incoming", in, s.in_first, s.in_count).c_str());
      break;
    case PairGap::Differ:
      con_printf("differ: %s and %s hold different hashes\n", describe("outgoing", out, s.out_first, s.out_count).c_str(),
                 describe("incoming", in, s.in_first, s.in_count).c_str());
      break;
  }
}

int run_pair(int argc, char** argv) {
  bool allow_receiver_only = false;
  int k = 2;
  // The option is recognised only directly after "pair".
  if (k < argc && std::strcmp(argv[k], "--allow-receiver-only") == 0) {
    allow_receiver_only = true;
    ++k;
  }
  if (argc - k != 2) {
    usage_error("pair needs OUTGOING and INCOMING");
    return 2;
  }
  const std::string out_path = argv[k], in_path = argv[k + 1];
  // Both files are read and reported before any early return, so both chain results are always
  // shown.
  const ChainCheck out = check_audit_file(out_path, true);
  const ChainCheck in = check_audit_file(in_path, true);
  const bool out_ok = report_chain(out_path, out);
  const bool in_ok = report_chain(in_path, in);
  if (!out.readable || !in.readable) return 1;
  // A broken chain still yields its records before the fault, which are compared anyway.
  if (!out_ok || !in_ok) con_puts("comparing the records before the first broken one");

  const PairComparison cmp = compare_audit_pair(out.records, in.records);
  con_printf("matching: %zu records (outgoing %zu, incoming %zu)\n", cmp.matched, out.records.size(),
             in.records.size());
  if (!cmp.segments.empty()) {
    const PairSegment& first = cmp.segments.front();
    // Every step before the first segment is a match, so out_first equals the number of matching
    // records before it.
    con_printf("first divergence after %zu matching records: %s; %s\n", first.out_first,
               at_position("outgoing", out.records, first.out_first).c_str(),
               at_position("incoming", in.records, first.in_first).c_str());
  }
  for (std::size_t n = 0; n < cmp.segments.size() && n < kMaxListedGaps; ++n)
    report_segment(cmp.segments[n], out.records, in.records);
  if (cmp.segments.size() > kMaxListedGaps)
    con_printf("... and %zu more runs\n", cmp.segments.size() - kMaxListedGaps);
  con_printf("only in OUTGOING: %zu, only in INCOMING: %zu, differing: %zu\n", cmp.only_outgoing, cmp.only_incoming,
             cmp.differing);

  // Records only the receiver holds pass only with --allow-receiver-only; differing or sender-only
  // records never pass.
  const bool sequences_ok =
      cmp.only_outgoing == 0 && cmp.differing == 0 && (cmp.only_incoming == 0 || allow_receiver_only);
  // A broken chain fails the pair even when the kept records align.
  const bool ok = out_ok && in_ok && sequences_ok;
  if (ok && cmp.only_incoming == 0) {
    con_puts("result: the files match");
  } else if (ok) {
    con_puts("result: the files match, apart from records only the receiver holds (allowed)");
  } else {
    con_puts("result: the files do not match");
  }
  return ok ? 0 : 1;
}

}  // namespace

int vek_audit_main(int argc, char** argv) {
  if (argc < 2) {
    // No command at all is a usage error (exit 2), whereas an explicit help request exits 0.
    // sizeof - 1 leaves out the terminating NUL.
    con_write(kHelp, sizeof kHelp - 1);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    con_write(kHelp, sizeof kHelp - 1);
    return 0;
  }
  if (command == "verify") return run_verify(argc, argv);
  if (command == "pair") return run_pair(argc, argv);
  // Anything other than help, verify or pair is reported and exits 2.
  usage_error(("unknown command: " + command).c_str());
  return 2;
}
