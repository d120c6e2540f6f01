#pragma once
// Numeric texts of a connection's two ends, as printed and as compared with configured addresses.
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include <cstring>

// Room for the longest numeric IPv6 text and its NUL.
constexpr std::size_t kAddressTextSize = 46;

// Writes the numeric text and the host-order port of `addr`; false for a family that is neither
// IPv4 nor IPv6.
inline bool address_text(const sockaddr_storage& addr, char (&text)[kAddressTextSize], int* port) {
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    if (uv_ip4_name(v4, text, sizeof text) != 0) return false;
    if (port) *port = ntohs(v4->sin_port);
    return true;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (uv_ip6_name(v6, text, sizeof text) != 0) return false;
    if (port) *port = ntohs(v6->sin6_port);
    return true;
  }
  return false;
}

// The other end of a connection; false when the socket cannot say.
inline bool peer_address(const uv_tcp_t* link, char (&text)[kAddressTextSize], int* port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (uv_tcp_getpeername(link, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return address_text(addr, text, port);
}

// This side's end of a connection.
inline bool local_address(const uv_tcp_t* link, char (&text)[kAddressTextSize], int* port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (uv_tcp_getsockname(link, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return address_text(addr, text, port);
}
