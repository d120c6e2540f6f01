/*
 * Writes console and error text straight to descriptors 1 and 2, bypassing stdio buffering. Each
 * public call formats or copies its text into one buffer and passes it to write_all. write_all
 * loops until every byte is written: it retries after an interrupted call and waits for room when
 * the descriptor is non-blocking.
 */
#include "console/out.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // When non-blocking output is full, waits up to one second for room and then tries again
    // whatever poll reported, so the loop ends only when all bytes are out or a write fails some
    // other way.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return;  // the terminal is gone; nothing sensible is left to do with the text
  }
}

void vformat_to(int fd, const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // The copy is needed because the sizing pass consumes its list, and ap is still required for the
  // second pass.
  va_copy(copy, ap);
  int len = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (len < 0) return;
  // len excludes the NUL, so a 512-character result does not fit; a 600-character result gets a
  // 601-byte string and 600 bytes written.
  if (static_cast<std::size_t>(len) < sizeof small) {
    write_all(fd, small, static_cast<std::size_t>(len));
    return;
  }
  std::string big(static_cast<std::size_t>(len) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  write_all(fd, big.data(), static_cast<std::size_t>(len));
}

}  // namespace

void con_write(const char* data, std::size_t n) { write_all(STDOUT_FILENO, data, n); }

void con_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat_to(STDOUT_FILENO, fmt, ap);
  va_end(ap);
}

void con_puts(const char* line) {
  // Text and line feed are joined so that both go out through a single write loop.
  std::string s(line);
  s.push_back('\n');
  write_all(STDOUT_FILENO, s.data(), s.size());
}

void err_write(const char* data, std::size_t n) { write_all(STDERR_FILENO, data, n); }

void err_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat_to(STDERR_FILENO, fmt, ap);
  va_end(ap);
}

void err_puts(const char* line) {
  std::string s(line);
  s.push_back('\n');
  write_all(STDERR_FILENO, s.data(), s.size());
}

void err_perror(const char* what) { err_printf("%s: %s\n", what, std::strerror(errno)); }
