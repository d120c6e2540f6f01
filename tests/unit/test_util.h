#pragma once
// Test helper: captures what a piece of code writes on descriptor 1 or 2 (the gateway writes
// unbuffered, straight to the descriptors).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

class CapturedOutput {
 public:
  explicit CapturedOutput(int fd) : fd_(fd) {
    std::snprintf(name_, sizeof name_, "/tmp/vek-capture-XXXXXX");
    file_ = ::mkstemp(name_);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() {
    restore();
    std::remove(name_);
  }
  // Everything written so far; stops capturing.
  std::string text() {
    restore();
    std::ifstream in(name_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  char name_[32];
};

// What a call wrote on standard output and standard error.
struct Captured {
  std::string out;
  std::string err;
};

inline Captured capture(const std::function<void()>& fn) {
  CapturedOutput out(1);
  CapturedOutput err(2);
  fn();
  return {out.text(), err.text()};
}

// Standard output and error of everything run inside, appended to two strings as it is written
// (drain) and when the capture ends.
class Capture {
 public:
  Capture(std::string& out, std::string& err) : into_{&out, &err} {
    for (int i = 0; i < 2; ++i) {
      files_[i] = std::tmpfile();
      saved_[i] = ::dup(i + 1);
      ::dup2(::fileno(files_[i]), i + 1);
    }
  }
  ~Capture() {
    drain();
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      std::fclose(files_[i]);
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void drain() {
    for (int i = 0; i < 2; ++i) {
      char chunk[4096];
      ssize_t n;
      while ((n = ::pread(::fileno(files_[i]), chunk, sizeof chunk, offset_[i])) > 0) {
        into_[i]->append(chunk, static_cast<std::size_t>(n));
        offset_[i] += n;
      }
    }
  }

 private:
  std::string* into_[2];
  std::FILE* files_[2] = {};
  int saved_[2] = {};
  off_t offset_[2] = {};
};

// Both ends of a connected loopback TCP connection: {this side, the far side}; {-1, -1} when the
// machine refuses. The link under test takes the first, the test reads or ignores the second.
inline std::pair<int, int> loopback_connection() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int client = -1, peer = -1;
  if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      peer = ::accept(listener, nullptr, nullptr);
  }
  if (listener >= 0) ::close(listener);
  if (peer < 0) {
    if (client >= 0) ::close(client);
    return {-1, -1};
  }
  return {client, peer};
}

// A fresh directory under /tmp as the working directory while the object lives (the gateway keeps
// its files in the working directory); the old one is restored and the directory removed after.
class TempWorkDir {
 public:
  explicit TempWorkDir(const char* prefix = "vek-test") {
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = templ;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, old_;
};
