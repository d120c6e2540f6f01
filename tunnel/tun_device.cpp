// Creation of the TUN device and its registration with the event loop. The device carries bare
// IP packets (no packet-information header); the kernel chooses its name. Routes and rules are
// installed before the poll starts, so the first packet read already has somewhere to go.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "console/out.h"
#include "link/connection.h"
#include "tunnel/host_config.h"
#include "tunnel/host_exec.h"
#include "tunnel/outbound.h"

namespace {

constexpr const char* kTunNode = "/dev/net/tun";

// Closes the device descriptor on every failure path; released once the device is handed over.
struct TunFd {
  int fd = -1;
  explicit TunFd(int f) : fd(f) {}
  TunFd(const TunFd&) = delete;
  TunFd& operator=(const TunFd&) = delete;
  ~TunFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// An operator can act on this (module not loaded, no privilege), so it gets one plain line.
void report_no_device(int err) {
  con_printf("Cannot create the TUN device: %s. Traffic cannot be carried.\n", std::strerror(err));
}

// Creates the poll handle watching the device and starts it with the outbound read callback.
bool watch_tun(uv_loop_t* loop, int fd) {
  // Made like every other handle of the gateway, so that on_close (which also serves the stop of
  // the gateway) can free it.
  HandleOwner<uv_poll_t> handle(new_handle<uv_poll_t>());
  int rc = handle ? 0 : UV_ENOMEM;
  if (rc == 0) rc = uv_poll_init(loop, handle.get(), fd);
  if (rc != 0) {
    // libuv has not registered the handle, so it is still ours to free.
    err_printf("uv_poll_init error: %s\n", uv_strerror(rc));
    return false;
  }
  // The read callback takes the descriptor from the handle's data word.
  handle->data = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  rc = uv_poll_start(handle.get(), UV_READABLE, on_tun_read);
  if (rc != 0) {
    err_printf("uv_poll_start error: %s\n", uv_strerror(rc));
    // The handle is known to the loop now: only its close callback may free it. The descriptor
    // is closed after uv_close, which has already stopped watching it.
    uv_close(reinterpret_cast<uv_handle_t*>(handle.release()), on_close);
    return false;
  }

  tun_poll_handle = handle.release();
  return true;
}

}  // namespace

int setup_tun_device(uv_loop_t* loop) {
  TunFd fd(::open(kTunNode, O_RDWR));
  if (fd.fd < 0) {
    int err = errno;
    err_perror("Opening /dev/net/tun");
    report_no_device(err);
    return -1;
  }

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;  // empty name: the kernel picks the next free tun<n>
  if (::ioctl(fd.fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    err_perror("ioctl(TUNSETIFF)");
    report_no_device(err);
    return -1;
  }
  char name[IFNAMSIZ + 1] = {};
  std::memcpy(name, ifr.ifr_name, IFNAMSIZ);
  con_printf("TUN device: %s\n", name);
  ifname = name;

  exec_command({"ip", "addr", "add", "172.22.0.1/24", "dev", name}, true, nullptr);
  exec_command({"ip", "link", "set", "dev", name, "up"}, true, nullptr);

  if (::fcntl(fd.fd, F_SETFL, O_NONBLOCK) < 0) {
    err_perror("fcntl(O_NONBLOCK)");
    return -1;
  }

  set_routes_for_tun(name);

  if (!watch_tun(loop, fd.fd)) return -1;
  con_printf("TUN file descriptor: %d\n", fd.fd);
  tun_fd = fd.release();
  return tun_fd;
}

int resume_tun_device(uv_loop_t* loop) {
  if (tun_fd < 0) return setup_tun_device(loop);
  // The device of the first start is still open (a stop closes only its poll): it is used again,
  // with its routes, rather than a further device whose routes the host would refuse as duplicates
  // while they still lead into the device nobody reads any more.
  con_printf("TUN device: %s\n", ifname.c_str());
  set_routes_for_tun(ifname.c_str());
  if (!watch_tun(loop, tun_fd)) return -1;
  con_printf("TUN file descriptor: %d\n", tun_fd);
  return tun_fd;
}
