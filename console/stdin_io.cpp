#include "console/stdin_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/out.h"

namespace {

// One byte from descriptor 0. 1: a byte; 0: end of input; -1: nothing waiting (non-blocking).
int read_byte(char* c, bool wait_for_rest) {
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, c, 1);
    if (r == 1) return 1;
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for_rest) return -1;
      // The start of a line has arrived; its rest follows within moments on any real console.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return -1;
      continue;
    }
    return 0;  // a read error: treat the console as gone
  }
}

}  // namespace

LineResult read_line(char* buf, std::size_t size) {
  std::size_t n = 0;
  while (n + 1 < size) {
    char c;
    int r = read_byte(&c, n > 0);
    if (r == 0) {
      if (n == 0) return LineResult::EndOfInput;
      break;
    }
    if (r < 0) {
      if (n == 0) return LineResult::NoData;
      break;
    }
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return LineResult::Line;
}

LineResult read_line_trimmed(char* buf, std::size_t size) {
  LineResult r = read_line(buf, size);
  if (r == LineResult::Line) buf[std::strcspn(buf, "\n")] = '\0';
  return r;
}

LineResult read_number_line(int* value, bool* has_number) {
  char line[256];
  LineResult r = read_line(line, sizeof line);
  if (r != LineResult::Line) return r;
  bool ended = std::strchr(line, '\n') != nullptr;
  *has_number = std::sscanf(line, "%d", value) == 1;
  // Whatever the line held beyond the number is discarded, up to and including its line feed.
  while (!ended) {
    char c;
    int b = read_byte(&c, false);
    if (b <= 0 || c == '\n') break;
  }
  return LineResult::Line;
}

void clear_stdin() {
  char c;
  while (read_byte(&c, false) == 1 && c != '\n') {
  }
  con_write("\n", 1);
}

void set_stdin_blocking() {
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags != -1) ::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

void set_stdin_nonblocking() {
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags != -1) ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
}

void clearLastLine() { con_write("\x1b[A\x1b[2K\r", 8); }

void generate_random_string(char* out, std::size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (std::size_t i = 0; i < n; ++i) out[i] = alphabet[randombytes_uniform(62)];
  out[n] = '\0';
}

void detach_stdin_from_stdout() {
  int fd = ::open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // not reopenable (a socket, say): output stays safe through out.h retries
  if (fd != STDIN_FILENO) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
}

void exit_on_end_of_input() {
  con_puts("");
  con_puts("End of input on the console. Closing program.");
  std::exit(1);
}
