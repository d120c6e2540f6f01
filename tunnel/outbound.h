#pragma once
// Outbound path: packets read from the TUN device, sealed and framed onto their tunnel's link.
#include <uv.h>

#include <cstddef>
#include <cstdint>

void on_tun_read(uv_poll_t* handle, int status, int events);
// Classifies one packet and submits its send task.
void packet_handler(const uint8_t* packet, std::size_t length);
