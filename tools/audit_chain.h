#pragma once
// Offline checks of the gateway's audit files: one file's hash chain, and one direction's pair of
// files (the sender's outgoing file against the receiver's incoming file).
//
// Record layout, four lines, each ending in a single line feed:
//   block_<N>:
//   -genesis            for N = 1; otherwise the hash line of the record before
//   <hash>              64-bit FNV-1a of the message's ciphertext, unsigned decimal
//   -block_end: <N>
// A file starts at block 1; each next record is N + 1, and after 2000000 the next is 2.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// One record as found in a file: its number, its hash, and the line its "block_" line is on.
struct AuditRecord {
  uint64_t hash;
  uint64_t line;
  int32_t block;
};

struct ChainCheck {
  bool readable = true;          // false: the file could not be opened (error says why)
  bool valid = false;            // every record is well formed and linked to the one before
  uint64_t record_count = 0;     // well-formed, linked records before the first broken one
  uint64_t error_line = 0;       // line of the first fault (1-based), when !valid
  std::string error;             // what is wrong there
  std::vector<AuditRecord> records;  // filled only when asked for
};

// Checks the chain read from a stream. With keep_records, the good records are kept (those
// before the first fault).
ChainCheck check_audit_chain(std::istream& in, bool keep_records);
ChainCheck check_audit_file(const std::string& path, bool keep_records);

// Alignment of the sender's outgoing records with the receiver's incoming ones.
enum class PairGap {
  OnlyOutgoing,  // sent, but absent on the receiving side (lost, refused, or still in flight)
  OnlyIncoming,  // recorded by the receiver, absent from the sender's file
  Differ,        // the two sides hold different hashes at this point, neither found on the other
};

struct PairSegment {
  PairGap kind;
  std::size_t out_first, out_count;  // positions (0-based) in the outgoing records
  std::size_t in_first, in_count;    // positions (0-based) in the incoming records
};

struct PairComparison {
  std::size_t matched = 0;
  std::size_t only_outgoing = 0;
  std::size_t only_incoming = 0;
  std::size_t differing = 0;  // records of each side inside Differ segments
  std::vector<PairSegment> segments;  // in file order; empty when the two sequences are equal
};

// Walks both hash sequences in order, matching equal hashes; a record with no counterpart ahead
// on the other side is reported as a gap (the shorter detour is taken when both have one).
PairComparison compare_audit_pair(const std::vector<AuditRecord>& outgoing,
                                  const std::vector<AuditRecord>& incoming);
