#include "guard/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "console/out.h"

namespace {

constexpr std::string_view kMarker = "-block_end: ";
constexpr const char* kNoMarkerText = "'-block_end: ' not found in the file";
constexpr const char* kNoHashText = "Failed to read hash from the line";
// A record is well under a hundred bytes; one read of this size almost always reaches the start
// of the last record. Longer tails are read in doubling steps.
constexpr std::size_t kTailChunk = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The last record of a file as this process last wrote or read it, the identity and size of the
// file it belongs to, and a descriptor kept open on that file for the next append. It is trusted
// only while the file at the path is still that file at that size: any other write, truncation or
// replacement changes one of the three, and a removed file no longer answers stat.
struct ChainTail {
  Fd file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int32_t block = 0;
  std::string hash;
  // Records made inside an AuditBatch and not yet written; `size`, `block` and `hash` already
  // describe the file as it will be once they are.
  std::string pending;
  off_t written_size = 0;  // the file's size before the pending records
};
// Keyed by path; the descriptors close when an entry is dropped or at exit.
std::unordered_map<std::string, ChainTail> tails;
int batch_depth = 0;

bool same_file(const ChainTail& t, const struct stat& st) {
  return t.file.get() >= 0 && t.dev == st.st_dev && t.ino == st.st_ino && t.size == st.st_size;
}

// The identity and size of the file at `path` (st_dev, st_ino, st_size; the rest zero). Only those
// are asked for: a stat that reads the timestamps makes the kernel give the file's next write a
// fine-grained timestamp, which costs that write an inode update and a journal entry.
bool stat_identity(const std::string& path, struct stat& st) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_SIZE, &sx) != 0) return false;
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_size = static_cast<off_t>(sx.stx_size);
  return true;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The decimal number at the start of a text: leading white space and a sign allowed, reading stops
// at the first non-digit. No digits, or a value outside int32, is a failure.
bool parse_block_number(std::string_view text, int32_t& out) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr != first;
}

enum class TailScan { Found, NeedMore, NoMarker, NoHash };

// Looks, in the last bytes of a file, for the last line holding the marker and for the first
// token of the line before it. `at_start` says whether `buf` begins at the start of the file; if
// not, a line that reaches the start of `buf` may begin earlier, and more bytes are needed.
TailScan scan_tail(std::string_view buf, bool at_start, int32_t& block, std::string& hash) {
  std::size_t end = buf.size();
  std::size_t marker_line = 0;
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : buf.rfind('\n', end - 1);
    if (nl == std::string_view::npos && !at_start) return TailScan::NeedMore;
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = buf.substr(start, end - start);
    const std::size_t m = line.find(kMarker);
    if (m != std::string_view::npos) {
      if (!parse_block_number(line.substr(m + kMarker.size()), block)) return TailScan::NoMarker;
      marker_line = start;
      break;
    }
    if (nl == std::string_view::npos) return TailScan::NoMarker;
    end = nl;
  }
  // The line before the marker line is the hash line of the last record.
  if (marker_line == 0) return at_start ? TailScan::NoHash : TailScan::NeedMore;
  const std::size_t prev_end = marker_line - 1;
  const std::size_t nl = prev_end == 0 ? std::string_view::npos : buf.rfind('\n', prev_end - 1);
  if (nl == std::string_view::npos && !at_start) return TailScan::NeedMore;
  const std::size_t prev_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::string_view line = buf.substr(prev_start, prev_end - prev_start);
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_blank(line[j])) ++j;
  if (j == i) return TailScan::NoHash;
  hash.assign(line.substr(i, j - i));
  return TailScan::Found;
}

bool read_fully(int fd, char* buf, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, n, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
    offset += r;
  }
  return true;
}

enum class TailRead { Found, NoMarker, NoHash, IoError };

// Reads backwards from the end of a non-empty file only as far as the start of its last record.
TailRead read_tail(int fd, off_t size, int32_t& block, std::string& hash) {
  const auto file_size = static_cast<std::size_t>(size);
  std::string buf;
  for (std::size_t want = kTailChunk;; want *= 2) {
    const std::size_t len = want < file_size ? want : file_size;
    const off_t pos = size - static_cast<off_t>(len);
    buf.resize(len);
    if (!read_fully(fd, buf.data(), len, pos)) return TailRead::IoError;
    switch (scan_tail(buf, pos == 0, block, hash)) {
      case TailScan::Found:
        return TailRead::Found;
      case TailScan::NoMarker:
        return TailRead::NoMarker;
      case TailScan::NoHash:
        return TailRead::NoHash;
      case TailScan::NeedMore:
        break;
    }
  }
}

bool refused_path(const std::string& path) {
  if (path.find('/') == std::string::npos) return false;
  err_printf("Refusing digital audit file name with a directory separator: %s\n", path.c_str());
  return true;
}

// Moves a damaged file out of the way under a name that keeps it for inspection and creates a
// fresh empty file at the path. Returns the new file's descriptor, or -1.
int set_aside_damaged(const std::string& path) {
  const std::string base =
      path + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string target = base;
  for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n) target = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    err_perror("Unable to set the damaged digital audit file aside");
    return -1;
  }
  err_printf("Damaged digital audit file set aside as %s\n", target.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) err_puts("Unable to create digital audit file.");
  return fd;
}

bool write_fully(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

template <class Int>
void append_number(std::string& out, Int v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Appends the four lines of one record to `out`.
void append_record(std::string& out, int32_t block, std::string_view previous_hash, std::string_view hash_text) {
  out += "block_";
  append_number(out, block);
  out += ":\n";
  out += block == 1 ? std::string_view("-genesis") : previous_hash;
  out += '\n';
  out += hash_text;
  out += '\n';
  out += kMarker;
  append_number(out, block);
  out += '\n';
}

std::string make_record(int32_t block, std::string_view previous_hash, std::string_view hash_text) {
  std::string record;
  record.reserve(64 + previous_hash.size() + hash_text.size());
  append_record(record, block, previous_hash, hash_text);
  return record;
}

// Writes the records an AuditBatch kept for one file. False (the entry must then be dropped) when
// the write failed; the file is cut back to its last whole record.
bool flush_pending(ChainTail& t) {
  if (t.pending.empty()) return true;
  const bool ok = write_fully(t.file.get(), t.pending);
  if (!ok) {
    err_perror("Error writing digital audit file");
    if (::ftruncate(t.file.get(), t.written_size) != 0) err_perror("Error repairing digital audit file");
  }
  t.pending.clear();
  return ok;
}

void flush_all_pending() {
  for (auto it = tails.begin(); it != tails.end();) {
    if (flush_pending(it->second)) {
      ++it;
    } else {
      it = tails.erase(it);
    }
  }
}

// Drops the kept record of a path, first writing what a batch still holds for it.
void forget_tail(const std::string& path) {
  auto it = tails.find(path);
  if (it == tails.end()) return;
  flush_pending(it->second);
  tails.erase(it);
}

}  // namespace

AuditBatch::AuditBatch() { ++batch_depth; }

AuditBatch::~AuditBatch() {
  if (--batch_depth == 0) flush_all_pending();
}

void handleDataBlockchain(const std::string& path, const uint8_t* data, std::size_t size) {
  if (refused_path(path)) return;
  if (batch_depth > 0) {
    auto kept = tails.find(path);
    if (kept != tails.end() && !kept->second.pending.empty()) {
      // This batch has already checked the file: the record chains onto the last one kept in
      // memory and joins the batch's single write.
      // Built in place: no string of its own per record.
      ChainTail& t = kept->second;
      const int32_t block = t.block < kAuditBlockWrap ? t.block + 1 : 2;
      char hash_text[24];
      const std::string_view hash(hash_text,
                                  std::to_chars(hash_text, hash_text + sizeof hash_text, fnv1a(data, size)).ptr - hash_text);
      const std::size_t before = t.pending.size();
      append_record(t.pending, block, t.hash, hash);
      t.size += static_cast<off_t>(t.pending.size() - before);
      t.block = block;
      t.hash.assign(hash);
      return;
    }
  }
  // Steady state: one stat of the path proves that the cached record is still the file's last,
  // and one write on the kept descriptor appends the next.
  struct stat st {};
  const bool present = stat_identity(path, st);
  auto cached = present ? tails.find(path) : tails.end();
  if (cached == tails.end() || !same_file(cached->second, st)) {
    tails.erase(path);
    cached = tails.end();
  }

  Fd opened;
  int fd = -1;
  int32_t last_block = 0;
  std::string last_hash;
  bool empty = false;
  if (cached != tails.end()) {
    fd = cached->second.file.get();
    last_block = cached->second.block;
    last_hash = cached->second.hash;
  } else {
    // One descriptor serves both the backward read and the appends: O_APPEND puts every write at
    // the end, and no O_CREAT keeps a missing file missing.
    opened.reset(present ? ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC) : -1);
    if (opened.get() < 0) {
      err_puts("Error opening digital audit file!");
      checkAndCreateFile(path);
      return;
    }
    if (::fstat(opened.get(), &st) != 0) {
      err_perror("Error reading digital audit file");
      return;
    }
    empty = st.st_size == 0;
    if (!empty) {
      const TailRead r = read_tail(opened.get(), st.st_size, last_block, last_hash);
      if (r == TailRead::IoError) {
        err_perror("Error reading digital audit file");
        return;
      }
      if (r != TailRead::Found) {
        // The previous hash is unknown, so no record may be chained onto this file. It is kept
        // aside for inspection and the message opens a new chain.
        err_puts(r == TailRead::NoMarker ? kNoMarkerText : kNoHashText);
        opened.reset(set_aside_damaged(path));
        if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0) return;
        empty = true;
      }
    }
    fd = opened.get();
  }

  const int32_t block = empty ? 1 : (last_block < kAuditBlockWrap ? last_block + 1 : 2);
  std::string hash_text;
  append_number(hash_text, fnv1a(data, size));
  std::string record = make_record(block, last_hash, hash_text);

  if (batch_depth > 0) {
    // Kept for the batch's single write; the entry already describes the file as it will be.
    ChainTail& t = tails[path];
    if (opened.get() >= 0) t.file.reset(opened.release());
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.written_size = st.st_size;
    t.size = st.st_size + static_cast<off_t>(record.size());
    t.block = block;
    t.hash = std::move(hash_text);
    t.pending = std::move(record);
    return;
  }
  if (!write_fully(fd, record)) {
    err_perror("Error writing digital audit file");
    // A torn record would leave the chain unreadable; cut the file back to its last whole record.
    if (::ftruncate(fd, st.st_size) != 0) err_perror("Error repairing digital audit file");
    tails.erase(path);
    return;
  }
  ChainTail& t = tails[path];
  if (opened.get() >= 0) t.file.reset(opened.release());
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  t.size = st.st_size + static_cast<off_t>(record.size());
  t.block = block;
  t.hash = std::move(hash_text);
}

namespace {

// The file name of a direction's audit chain, built in a text the thread reuses (one per message
// otherwise): "<first>_<second>_<suffix>".
const std::string& audit_path(std::string_view first, std::string_view second, std::string_view suffix) {
  thread_local std::string path;
  path.assign(first).append("_").append(second).append("_").append(suffix);
  return path;
}

}  // namespace

void handleIncomingDataBlockchain(std::string_view destination, std::string_view local, const uint8_t* data,
                                  std::size_t size) {
  handleDataBlockchain(audit_path(destination, local, "Incoming_Data"), data, size);
}

void handleOutgoingDataBlockchain(std::string_view local, std::string_view destination, const uint8_t* data,
                                  std::size_t size) {
  handleDataBlockchain(audit_path(local, destination, "Outgoing_Data"), data, size);
}

void checkAndCreateFile(const std::string& path) {
  if (refused_path(path)) return;
  forget_tail(path);
  Fd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (existing.get() >= 0) {
    con_puts("Digital audit file already exists.");
    return;
  }
  // O_EXCL: a file that exists but cannot be read is reported, never truncated.
  Fd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (created.get() < 0) {
    err_puts("Unable to create digital audit file.");
    return;
  }
  con_puts("Digital audit file created.");
}
