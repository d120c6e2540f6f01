// status.json rendering and the timer that keeps the file current. See status.h for the layout.
#include "tunnel/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "console/out.h"
#include "guard/blacklist.h"
#include "link/gateway.h"
#include "tunnel/host_config.h"

namespace {

// One process-wide record shared by status_start, the timer tick and the exit write. dirty forces
// the next write even when the text is unchanged. last_written lets an unchanged text skip the
// write. failure_reported keeps a run of failed writes down to one message.
struct StatusState {
  uv_timer_t* timer = nullptr;
  int64_t clock_to_epoch_ms = 0;
  bool dirty = true;
  bool failure_reported = false;
  std::string last_written;
};

// A function-local static is built on first use, so the timer callback and the atexit handler
// reach the same record.
StatusState& status_state() {
  static StatusState s;
  return s;
}

// A loop time of 0 is the counters' "never" and renders as null. Any other value is shifted to
// epoch time: loop 2500 with offset 7000 gives 9500.
void append_time(std::string& out, uint64_t loop_ms, int64_t offset) {
  if (loop_ms == 0) {
    out += "null";
    return;
  }
  out += std::to_string(static_cast<int64_t>(loop_ms) + offset);
}

// Writes the comma separator and the quoted key. Only the first key of an object passes
// first=true, so no leading comma appears. The name goes in unescaped, so callers pass plain
// literals.
void field(std::string& out, const char* name, bool first = false) {
  if (!first) out += ", ";
  out += '"';
  out += name;
  out += "\": ";
}

const char* boolean(bool b) { return b ? "true" : "false"; }

// healthy and waiting are copied under the mutexes that guard them. Every other field and counter
// is read without a lock.
void render_tunnel(std::string& out, std::size_t index, const GatewayConfig& c, int64_t offset) {
  bool healthy;
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(health_mutex);
    healthy = c.healthy;
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    waiting = c.waiting;
  }
  const TunnelStats& s = c.stats;
  out += '{';
  field(out, "index", true);
  out += std::to_string(index);
  field(out, "local_ip");
  out += json_string(c.LOCAL_IP);
  field(out, "dest_ip");
  out += json_string(c.DEST_IP);
  field(out, "proxy_ip");
  out += json_string(c.PROXY_IP);
  field(out, "port");
  out += std::to_string(c.LAN1_PORT);
  field(out, "role");
  out += c.IS_SERVER ? "\"server\"" : "\"client\"";
  field(out, "started");
  out += boolean(c.started);
  field(out, "link");
  out += boolean(c.link != nullptr);
  field(out, "healthy");
  out += boolean(healthy);
  field(out, "waiting");
  out += boolean(waiting);
  field(out, "layer1_request_pending");
  out += boolean(c.layer1_request_pending);
  field(out, "layer2_request_pending");
  out += boolean(c.layer2_request_pending);
  field(out, "layer1_reply_busy");
  out += boolean(c.layer1_reply_busy);
  field(out, "layer2_reply_busy");
  out += boolean(c.layer2_reply_busy);
  field(out, "last_sent_ms");
  append_time(out, s.last_sent_ms, offset);
  field(out, "last_verified_ms");
  append_time(out, s.last_verified_ms, offset);
  field(out, "messages_sent");
  out += std::to_string(s.messages_sent);
  field(out, "bytes_sent");
  out += std::to_string(s.bytes_sent);
  field(out, "messages_received");
  out += std::to_string(s.messages_received);
  field(out, "bytes_received");
  out += std::to_string(s.bytes_received);
  field(out, "messages_refused");
  out += std::to_string(s.messages_refused);
  field(out, "last_layer1_reset_ms");
  append_time(out, s.last_layer1_reset_ms, offset);
  field(out, "last_layer2_reset_ms");
  append_time(out, s.last_layer2_reset_ms, offset);
  out += '}';
}

// Only the copy is made under the lock; sorting happens outside it. The sort keeps the array's
// order stable between ticks, so an unchanged set renders the same text and causes no rewrite.
std::vector<std::string> blacklist_snapshot() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(blacklist_mutex);
    out.assign(blacklistedIps.begin(), blacklistedIps.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Taken once, at start. Epoch 9000 ms with a monotonic 2000 ms gives 7000, which later loop times
// are shifted by. Wall-clock adjustments after start are not followed.
int64_t epoch_offset_now() {
  const int64_t epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // uv_now counts the same monotonic clock as uv_hrtime, in milliseconds.
  return epoch_ms - static_cast<int64_t>(uv_hrtime() / 1000000);
}

void on_status_tick(uv_timer_t*) { status_write_now(); }

// Registered with atexit, so this runs on a return from main or a call to exit, after the loop's
// last tick.
void on_exit_write() {
  // The loop is gone or going: write what the state says now, whatever was written before.
  status_state().dirty = true;
  status_write_now();
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch >= 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", ch);
          out += esc;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

// Only the first count entries of configs are rendered, each on its own line with a two-space
// indent. Mode 2 renders as Lockdown and any other value as Lax.
std::string render_status(const StatusView& view, const ConfigList& configs, std::size_t count,
                          const std::vector<std::string>& blacklisted) {
  std::string out = "{";
  field(out, "edition", true);
  out += view.edition == Edition::Minter ? "\"Minter\"" : "\"Receptor\"";
  field(out, "pid");
  out += std::to_string(view.pid);
  field(out, "running");
  out += boolean(view.running);
  field(out, "mode");
  out += view.mode == 2 ? "\"Lockdown\"" : "\"Lax\"";
  field(out, "tunnels");
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    render_tunnel(out, i, configs[i], view.clock_to_epoch_ms);
  }
  out += "]";
  field(out, "blacklisted");
  out += '[';
  for (std::size_t i = 0; i < blacklisted.size(); ++i) {
    if (i) out += ", ";
    out += json_string(blacklisted[i]);
  }
  out += "]}\n";
  return out;
}

bool write_status_file(const std::string& text, const char* path, const char* temp) {
  // O_TRUNC discards a temp file left over from an earlier failed attempt.
  int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;  // whatever the umask: the file holds nothing secret
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Keeps the write's errno before close can overwrite it. If the failure came from rename
  // instead, rename's errno is reported. Either way errno is set again after unlink, so the
  // caller's strerror shows the first cause.
  const int saved = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (ok && ::rename(temp, path) == 0) return true;
  const int err = ok ? errno : saved;
  ::unlink(temp);
  errno = err;
  return false;
}

// Renders on every call but writes only when dirty is set or the text differs. dirty and
// last_written change only after a successful write, so a failed write is tried again on the next
// tick.
void status_write_now() {
  StatusState& s = status_state();
  StatusView view{current_edition(), gateway_running, state, static_cast<long>(::getpid()), s.clock_to_epoch_ms};
  std::string text = render_status(view, gatewayConfigs, gatewayCount, blacklist_snapshot());
  if (!s.dirty && text == s.last_written) return;
  if (!write_status_file(text, kStatusFile, kStatusTempFile)) {
    // Said once per spell of failures, not every second.
    if (!s.failure_reported) err_printf("Unable to write %s: %s\n", kStatusFile, std::strerror(errno));
    s.failure_reported = true;
    return;
  }
  s.failure_reported = false;
  s.dirty = false;
  s.last_written = std::move(text);
}

void status_changed() { status_state().dirty = true; }

void status_note_layer1_reset(GatewayConfig& c) {
  c.stats.last_layer1_reset_ms = status_clock_ms();
  status_changed();
}

void status_note_layer2_reset(GatewayConfig& c) {
  c.stats.last_layer2_reset_ms = status_clock_ms();
  status_changed();
}

// An existing timer makes this return at once, so a second call adds neither a timer nor another
// exit handler. If init fails, the unique_ptr frees the timer and nothing is registered or
// written.
void status_start(uv_loop_t* loop) {
  StatusState& s = status_state();
  if (s.timer) return;
  s.clock_to_epoch_ms = epoch_offset_now();
  auto timer = std::make_unique<uv_timer_t>();
  if (uv_timer_init(loop, timer.get()) != 0) {
    err_puts("Status file timer cannot be started.");
    return;
  }
  // Never freed, because the timer is never closed.
  s.timer = timer.release();  // lives as long as the process
  uv_timer_start(s.timer, on_status_tick, kStatusPeriodMs, kStatusPeriodMs);
  // The timer alone must not keep a loop alive that has nothing else to do.
  uv_unref(reinterpret_cast<uv_handle_t*>(s.timer));
  // Registered only after the timer runs, so a failed start leaves no exit write behind.
  std::atexit(on_exit_write);
  status_write_now();
}
