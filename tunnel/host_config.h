#pragma once
// The TUN device and the host configuration the gateway installs for its tunnels.
#include <uv.h>

#include <cstddef>
#include <string>

// Operation mode chosen at start-up: 2 = Lockdown, 0 = Lax.
extern int state;
// Descriptor of the open TUN device (-1 before the first device exists).
extern int tun_fd;
// The poll handle watching tun_fd, or null while the gateway is stopped.
extern uv_poll_t* tun_poll_handle;
// The name the kernel gave the device (such as tun0).
extern std::string ifname;

int setup_tun_device(uv_loop_t* loop);
// On a start after a stop: watches the device of the first start again and reapplies its routes
// (creates the device when there is none yet).
int resume_tun_device(uv_loop_t* loop);
void set_routes_for_tun(const char* dev);
bool is_ipv6(const char* address);
