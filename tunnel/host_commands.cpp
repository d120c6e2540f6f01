/*
 * Text helpers for the host configuration: parse_default_via scans route output line by line and
 * hands each "default" line to router_in_line, split_on_spaces turns a rule text into arguments,
 * and rewrite_rt_tables reads the table file, drops every line holding the entry, appends the
 * entry once, and replaces the file through a temporary copy and a rename.
 */
#include "tunnel/host_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "console/out.h"

const char* rt_tables_path = kRtTablesPath;
const char* proc_net_route_path = kProcNetRoutePath;

namespace {

bool is_router_char(char c, bool ipv6) {
  if (c >= '0' && c <= '9') return true;
  if (!ipv6) return c == '.';
  return c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "via X" anywhere in the line, the first occurrence followed by at least one address character.
std::string router_in_line(std::string_view line, bool ipv6) {
  constexpr std::string_view kVia = "via ";
  for (std::size_t at = line.find(kVia); at != std::string_view::npos; at = line.find(kVia, at + 1)) {
    std::size_t start = at + kVia.size();
    std::size_t end = start;
    while (end < line.size() && is_router_char(line[end], ipv6)) ++end;
    if (end > start) return std::string(line.substr(start, end - start));
  }
  return {};
}

void report_table_failure(const char* path, int err) {
  err_printf("Cannot update %s: %s\n", path, std::strerror(err));
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot spin
    // forever.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

std::string parse_default_via(const std::string& route_output, bool ipv6) {
  std::string_view rest(route_output);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a further newline the remainder is the last line, and the loop ends after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only lines whose first seven bytes are "default" qualify.
    if (line.substr(0, 7) != "default") continue;
    std::string router = router_in_line(line, ipv6);
    if (!router.empty()) return router;
  }
  return {};
}

std::vector<std::string> split_on_spaces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text, start, i - start);
  }
  return out;
}

bool rewrite_rt_tables(const char* path) {
  constexpr std::string_view kEntry = "100 custom_table";
  std::string old_contents;
  mode_t mode = 0644;
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    struct stat st {};
    // The mode stays 0644 when the file is missing or fstat fails; the mask keeps the permission,
    // set-id and sticky bits.
    if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(in, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int err = errno;
        ::close(in);
        report_table_failure(path, err);
        return false;
      }
      if (got == 0) break;
      old_contents.append(buf, static_cast<std::size_t>(got));
    }
    ::close(in);
  } else if (errno != ENOENT) {
    report_table_failure(path, errno);
    return false;
  }

  std::string contents;
  contents.reserve(old_contents.size() + kEntry.size() + 2);
  std::string_view rest(old_contents);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Any line containing the entry text is dropped, such as "#100 custom_table", so exactly one
    // entry remains.
    if (line.find(kEntry) != std::string_view::npos) continue;
    // Every kept line ends with a line feed, so the entry never joins an unterminated last line.
    contents.append(line);
    contents.push_back('\n');
  }
  contents.append(kEntry);
  contents.push_back('\n');

  std::string tmp = std::string(path) + ".XXXXXX";
  // mkostemp fills the six X characters in place, so tmp then names the created file.
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    report_table_failure(path, errno);
    return false;
  }
  bool ok = ::fchmod(out, mode) == 0 && write_all(out, contents) && ::fsync(out) == 0;
  // errno is saved here because close and unlink below may overwrite it.
  int err = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The rename happens only after the write, fsync and close all succeeded, so the path holds
  // either the old or the complete new contents.
  if (ok && ::rename(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    report_table_failure(path, err);
  }
  return ok;
}
