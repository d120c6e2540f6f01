#include "tunnel/host_exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "console/out.h"

extern char** environ;

ExecCommandFn exec_command_hook = nullptr;

namespace {

// Owns a descriptor so that every early return closes it.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

void report_errno(const char* what, int err) {
  errno = err;
  err_perror(what);
}

// Reads the pipe to its end so the tool never blocks on a full pipe; keeps the bytes only when
// the caller asked for them.
void drain(int fd, std::string* captured) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (captured != nullptr) captured->append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

int exec_command(const std::vector<std::string>& argv, bool output_to_console, std::string* captured) {
  if (exec_command_hook != nullptr) return exec_command_hook(argv, output_to_console, captured);
  if (captured != nullptr) captured->clear();
  if (argv.empty()) {
    report_errno("popen failed", EINVAL);
    return -1;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  FileActions fa;
  Fd read_end;
  Fd write_end;
  if (!output_to_console) {
    int fds[2];
    // Close-on-exec keeps both ends out of the tool; the dup2 below gives it its own copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      report_errno("popen failed", errno);
      return -1;
    }
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    posix_spawn_file_actions_adddup2(&fa.actions, write_end.fd, STDOUT_FILENO);
    if (captured != nullptr) posix_spawn_file_actions_adddup2(&fa.actions, write_end.fd, STDERR_FILENO);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
  if (rc != 0) {
    report_errno("popen failed", rc);
    return -1;
  }
  // Only the tool may hold the write end now, so the read below ends when the tool exits.
  write_end.reset();
  if (read_end.fd >= 0) drain(read_end.fd, captured);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    err_perror("pclose failed");
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A tool killed by a signal did not succeed; reporting 0 would make a probe look successful.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
