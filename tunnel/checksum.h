#pragma once
// Internet checksums (RFC 1071) and the address rewrite of packets arriving from the other
// gateway. All of it is byte logic over caller-owned buffers: no allocation, no I/O.
#include <cstddef>
#include <cstdint>

// One's-complement sum of the 16-bit words of `data` in memory order (a trailing odd byte counts
// as a word padded with a zero byte), folded and complemented. The result is in memory order too:
// store it into the packet as is.
uint16_t compute_ip_checksum(const void* data, std::size_t len);

// TCP or UDP checksum of `length` transport bytes at `transport` (checksum field zeroed by the
// caller), including the pseudo-header:
//  - IPv4: source and destination parsed from the texts `src` and `dst` (zero when a text is not
//    an IPv4 address), a zero byte, the protocol byte of the IP header, the length (16-bit).
//  - IPv6: both addresses taken from the IPv6 header itself, the length (32-bit), three zero bytes
//    and the next-header byte; the texts are not used.
uint16_t compute_tcp_udp_checksum(const uint8_t* ip_header, const uint8_t* transport, std::size_t length,
                                  bool ipv6, const char* src, const char* dst);

// Forces an opened IP packet of n bytes onto the tunnel's configured pair before it is written to
// the TUN device:
//  - IPv4: source := dest_ip, destination := local_ip, header checksum and TCP/UDP checksum
//    recomputed (a UDP result of 0 is sent as 0xFFFF, since 0 means "no checksum").
//  - IPv6: addresses kept, TCP/UDP checksum recomputed.
// No byte outside [pkt, pkt + n) is read or written. A packet whose header does not fit in n, or
// whose address texts do not parse as IPv4, is left as it is; when the declared lengths disagree
// with n, the transport checksum is left alone. IPv4 fragments are handled so that the data of a
// datagram is never altered: a first fragment gets its transport checksum adjusted for the new
// addresses (the checksum covers the whole datagram, which this packet does not hold), later
// fragments carry no transport header and keep their bytes.
void rewrite_inbound_packet(uint8_t* pkt, std::size_t n, const char* dest_ip, const char* local_ip);
