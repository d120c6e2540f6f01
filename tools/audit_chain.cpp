// The audit-file checks behind vek-audit. Files are read line by line so that a check needs
// memory only for what it keeps, however long the file has grown.
#include "tools/audit_chain.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>

namespace {

// Serves two roles: the largest block number that parse_block_number accepts, and the point at
// which the expected numbering wraps.
constexpr int32_t kWrap = 2000000;  // the block after this one is 2

// A line as it may be quoted in a message: at most 60 characters, unprintable bytes escaped.
std::string quote(std::string_view line) {
  std::string out = "\"";
  std::size_t shown = 0;
  for (unsigned char ch : line) {
    // Sixty bytes of the line are shown, and reaching a 61st adds "..." and stops. A line of
    // exactly 60 bytes gets no ellipsis. An escaped byte counts as one byte here although it adds
    // four characters.
    if (shown++ == 60) {
      out += "...";
      break;
    }
    // Control bytes, DEL and every non-ASCII byte are written as \xNN. For example, a carriage
    // return left by a CRLF file shows as \x0d.
    if (ch < 0x20 || ch >= 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// Digits only, no sign, no leading zero (the gateway writes plain decimal numbers).
template <typename T>
bool parse_decimal(std::string_view text, T& value) {
  // Twenty digits is the length of the largest uint64_t value. Anything longer is rejected here,
  // and shorter values that still overflow T are caught by from_chars below.
  if (text.empty() || text.size() > 20) return false;
  // "0" alone is accepted, but "07" is rejected, so each value has exactly one textual form.
  if (text.size() > 1 && text[0] == '0') return false;
  // Rejects signs and spaces before from_chars sees them, since from_chars would accept a leading
  // '-' for a signed T.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // An in-range-length value too big for T ends with errc::result_out_of_range. For example,
  // "2147483648" fails for int32_t.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_block_number(std::string_view text, int32_t& n) {
  // "0" parses as a number but is refused, as is anything above 2000000.
  return parse_decimal(text, n) && n >= 1 && n <= kWrap;
}

// A state machine over four-line records: part_ says which line is due, and the caller stops
// feeding at the first false. The link fields (prev_*) change only when a record's closing line is
// accepted.
class ChainWalker {
 public:
  explicit ChainWalker(bool keep) : keep_(keep) {}

  // Feeds one line (without its line feed). False once the chain is broken.
  bool feed(std::string_view line, bool had_line_feed) {
    // Counted before any check, so fail() reports the 1-based number of the line being examined.
    ++line_no_;
    // check_audit_chain passes false only for a last line that getline ended at end of file rather
    // than at a line feed.
    if (!had_line_feed) return fail("last line has no line feed (the file ends inside a record)");
    switch (part_) {
      case 0: return block_line(line);
      case 1: return previous_line(line);
      case 2: return hash_line(line);
      default: return end_line(line);
    }
  }

  // Called at the end of the input.
  void finish() {
    // A fault already recorded keeps its own line. part_ 1 to 3 means that many lines of an
    // unfinished record were read.
    if (result_.error.empty() && part_ != 0) {
      line_no_ = record_line_;  // the incomplete record is reported where it starts
      fail("the file ends inside the record of block_" + std::to_string(block_) + " (" +
           std::to_string(part_) + " of its 4 lines)");
    }
    // check_audit_chain recomputes valid after take(), so this value is not the one returned.
    result_.valid = result_.error.empty();
  }

  // Moves the result out, so the walker is left without it.
  ChainCheck take() { return std::move(result_); }

 private:
  // Returns false so that each check can end with "return fail(...)".
  bool fail(const std::string& what) {
    result_.error_line = line_no_;
    result_.error = what;
    return false;
  }

  // The size check of 7 guarantees at least one character between "block_" and ':'. For example,
  // "block_12:" has size 9, and substr(6, 2) yields "12".
  bool block_line(std::string_view line) {
    int32_t n = 0;
    if (line.size() < 7 || line.substr(0, 6) != "block_" || line.back() != ':' ||
        !parse_block_number(line.substr(6, line.size() - 7), n))
      return fail("expected \"block_<N>:\" with N from 1 to 2000000, found " + quote(line));
    const bool first = result_.record_count == 0;
    // Previous 1999999 expects 2000000, and previous 2000000 expects 2, so block_1 can only be the
    // first record.
    const int32_t expected = first ? 1 : (prev_block_ < kWrap ? prev_block_ + 1 : 2);
    if (n != expected) {
      if (first) return fail("the first record is block_" + std::to_string(n) + ", expected block_1");
      return fail("block_" + std::to_string(n) + " follows block_" + std::to_string(prev_block_) +
                  " (line " + std::to_string(prev_line_) + "), expected block_" + std::to_string(expected) +
                  ": a record is missing or out of place");
    }
    block_ = n;
    record_line_ = line_no_;
    part_ = 1;
    return true;
  }

  bool previous_line(std::string_view line) {
    // Only the first record can be block_1, so "-genesis" is required exactly once, at the start
    // of the file.
    if (block_ == 1) {
      if (line != "-genesis") return fail("block_1 must name \"-genesis\" as its previous hash, found " + quote(line));
    } else if (line != prev_hash_) {
      return fail("previous hash " + quote(line) + " of block_" + std::to_string(block_) +
                  " does not equal the hash " + prev_hash_ + " of block_" + std::to_string(prev_block_) +
                  " (line " + std::to_string(prev_line_ + 2) + ")");
    }
    part_ = 2;
    return true;
  }

  bool hash_line(std::string_view line) {
    // Accepts any value up to 18446744073709551615; one more overflows and is rejected.
    if (!parse_decimal(line, hash_)) return fail("hash of block_" + std::to_string(block_) +
                                                 " is not an unsigned 64-bit decimal number: " + quote(line));
    // The text links the next record, while the number goes into AuditRecord.
    hash_text_.assign(line);
    part_ = 3;
    return true;
  }

  bool end_line(std::string_view line) {
    // For block 5 the only accepted line is "-block_end: 5", with one space and nothing after it.
    const std::string expected = "-block_end: " + std::to_string(block_);
    if (line != expected) return fail("expected \"" + expected + "\", found " + quote(line));
    // Linking state moves forward only for complete records, so a record that breaks midway never
    // becomes the predecessor.
    prev_block_ = block_;
    prev_line_ = record_line_;
    prev_hash_ = hash_text_;
    ++result_.record_count;
    // Kept records match record_count: complete, linked records before the first fault.
    if (keep_) result_.records.push_back(AuditRecord{hash_, record_line_, block_});
    part_ = 0;
    return true;
  }

  bool keep_;
  ChainCheck result_;
  uint64_t line_no_ = 0;
  int part_ = 0;  // which line of a record comes next
  int32_t block_ = 0;
  uint64_t record_line_ = 0;
  uint64_t hash_ = 0;
  std::string hash_text_;
  int32_t prev_block_ = 0;
  uint64_t prev_line_ = 0;
  std::string prev_hash_;
};

// Next position >= from at which the hash occurs, or npos.
std::size_t next_at(const std::unordered_map<uint64_t, std::vector<std::size_t>>& index, uint64_t hash,
                    std::size_t from) {
  // Positions in each list are ascending, because positions() appends indices in order, which is
  // what lower_bound needs. npos stands for "no later occurrence".
  auto it = index.find(hash);
  if (it == index.end()) return std::string::npos;
  auto pos = std::lower_bound(it->second.begin(), it->second.end(), from);
  return pos == it->second.end() ? std::string::npos : *pos;
}

std::unordered_map<uint64_t, std::vector<std::size_t>> positions(const std::vector<AuditRecord>& records) {
  std::unordered_map<uint64_t, std::vector<std::size_t>> index;
  // Repeated hashes keep every position, so a hash is searched for past the one already consumed.
  for (std::size_t i = 0; i < records.size(); ++i) index[records[i].hash].push_back(i);
  return index;
}

// Extends the last segment when it has the same kind and this run starts exactly where it ended in
// both sequences. For example, OnlyIncoming {out 0+0, in 3+2} followed by one at out 0, in 5 with
// 2 becomes in 3+4.
void add_segment(PairComparison& r, PairGap kind, std::size_t oi, std::size_t on, std::size_t ii, std::size_t in) {
  if (!r.segments.empty()) {
    PairSegment& last = r.segments.back();
    if (last.kind == kind && last.out_first + last.out_count == oi && last.in_first + last.in_count == ii) {
      last.out_count += on;
      last.in_count += in;
      return;
    }
  }
  r.segments.push_back(PairSegment{kind, oi, on, ii, in});
}

}  // namespace

ChainCheck check_audit_chain(std::istream& in, bool keep_records) {
  ChainWalker walker(keep_records);
  std::string line;
  bool ok = true;
  while (ok && std::getline(in, line)) ok = walker.feed(line, !in.eof());
  // After a rejected line the error is already set, and finish must not replace it.
  if (ok) walker.finish();
  ChainCheck r = walker.take();
  r.valid = ok && r.error.empty();
  return r;
}

ChainCheck check_audit_file(const std::string& path, bool keep_records) {
  // Binary mode prevents newline translation, so a "\r" stays in the line and fails the format
  // checks.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ChainCheck r;
    r.readable = false;
    // errno from the failed open. valid stays false and error_line stays 0.
    r.error = std::string("cannot be read: ") + std::strerror(errno);
    return r;
  }
  return check_audit_chain(in, keep_records);
}

PairComparison compare_audit_pair(const std::vector<AuditRecord>& out, const std::vector<AuditRecord>& in) {
  PairComparison r;
  const auto out_index = positions(out);
  const auto in_index = positions(in);
  std::size_t i = 0, j = 0;
  while (i < out.size() && j < in.size()) {
    if (out[i].hash == in[j].hash) {
      ++r.matched, ++i, ++j;
      continue;
    }
    // Looks ahead on each side for the other side's current hash, starting past the current
    // position.
    const std::size_t jn = next_at(in_index, out[i].hash, j + 1);
    const std::size_t in_ = next_at(out_index, in[j].hash, i + 1);
    // Neither record reappears later, so the two are paired as one Differ step and both are
    // skipped.
    if (jn == std::string::npos && in_ == std::string::npos) {
      add_segment(r, PairGap::Differ, i, 1, j, 1);
      ++r.differing, ++i, ++j;
    } else if (in_ == std::string::npos || (jn != std::string::npos && jn - j <= in_ - i)) {
      add_segment(r, PairGap::OnlyIncoming, i, 0, j, jn - j);
      r.only_incoming += jn - j;
      j = jn;
    } else {
      add_segment(r, PairGap::OnlyOutgoing, i, in_ - i, j, 0);
      r.only_outgoing += in_ - i;
      i = in_;
    }
  }
  // The loop stops when one side runs out, so at most one of these two leftover runs applies.
  if (i < out.size()) {
    add_segment(r, PairGap::OnlyOutgoing, i, out.size() - i, j, 0);
    r.only_outgoing += out.size() - i;
  }
  if (j < in.size()) {
    add_segment(r, PairGap::OnlyIncoming, i, 0, j, in.size() - j);
    r.only_incoming += in.size() - j;
  }
  return r;
}
