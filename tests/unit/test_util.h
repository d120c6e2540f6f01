#pragma once
// Test helper: captures what a piece of code writes on descriptor 1 or 2 (the gateway writes
// unbuffered, straight to the descriptors).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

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
