#include "tunnel/checksum.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpChecksumAt = 16;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kUdpChecksumAt = 6;
constexpr std::size_t kUdpHeader = 8;

// Accumulates 16-bit words in memory order. Adding 32-bit chunks and folding at the end gives the
// same one's-complement sum as adding 16-bit words one by one (the sum is independent of the
// grouping), with half the additions. The 64-bit accumulator cannot overflow for any buffer that
// fits in memory.
struct OnesSum {
  uint64_t acc = 0;

  // `len` must be even unless this is the last piece added.
  void add(const uint8_t* p, std::size_t len) {
    while (len >= 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      acc += w;
      p += 4;
      len -= 4;
    }
    if (len >= 2) {
      uint16_t w;
      std::memcpy(&w, p, 2);
      acc += w;
      p += 2;
      len -= 2;
    }
    if (len == 1) {
      const uint8_t last[2] = {*p, 0};
      uint16_t w;
      std::memcpy(&w, last, 2);
      acc += w;
    }
  }

  void add_word(uint16_t w) { acc += w; }

  uint16_t folded() const {
    uint64_t s = acc;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
  }
  uint16_t checksum() const { return static_cast<uint16_t>(~folded()); }
};

void add_ipv4_pseudo_header(OnesSum& sum, const uint8_t src[4], const uint8_t dst[4], uint8_t protocol,
                            std::size_t length) {
  uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  sum.add(src, 4);
  sum.add(dst, 4);
  sum.add(tail, 4);
}

void add_ipv6_pseudo_header(OnesSum& sum, const uint8_t* ip6, std::size_t length) {
  const uint32_t len32 = static_cast<uint32_t>(length);
  uint8_t tail[8] = {static_cast<uint8_t>(len32 >> 24), static_cast<uint8_t>(len32 >> 16),
                     static_cast<uint8_t>(len32 >> 8), static_cast<uint8_t>(len32), 0, 0, 0, ip6[6]};
  sum.add(ip6 + 8, 32);  // source and destination, as they stand in the packet
  sum.add(tail, 8);
}

uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void store(uint8_t* p, uint16_t memory_order_value) { std::memcpy(p, &memory_order_value, 2); }

// Offset of the checksum field and the smallest transport header that holds it, or 0 when the
// protocol carries no checksum that depends on the addresses.
std::size_t checksum_offset(uint8_t protocol, std::size_t& min_header) {
  if (protocol == kTcp) {
    min_header = kTcpMinHeader;
    return kTcpChecksumAt;
  }
  if (protocol == kUdp) {
    min_header = kUdpHeader;
    return kUdpChecksumAt;
  }
  return 0;
}

// A computed UDP checksum of 0 goes on the wire as all ones: 0 would mean "not computed".
uint16_t udp_on_wire(uint8_t protocol, uint16_t sum) {
  return (protocol == kUdp && sum == 0) ? static_cast<uint16_t>(0xFFFF) : sum;
}

void recompute_transport_v4(uint8_t* pkt, std::size_t header_len, std::size_t transport_len, uint8_t protocol,
                            std::size_t field_at) {
  uint8_t* transport = pkt + header_len;
  store(transport + field_at, 0);
  OnesSum sum;
  add_ipv4_pseudo_header(sum, pkt + 12, pkt + 16, protocol, transport_len);
  sum.add(transport, transport_len);
  store(transport + field_at, udp_on_wire(protocol, sum.checksum()));
}

// First fragment: the transport checksum covers the whole datagram, of which only this fragment is
// here, so it is corrected for the changed pseudo-header words (RFC 1624: HC' = ~(~HC + ~m + m')).
void adjust_transport_v4(uint8_t* field, const uint8_t old_addresses[8], const uint8_t* new_addresses,
                         uint8_t protocol) {
  uint16_t old_sum;
  std::memcpy(&old_sum, field, 2);
  if (protocol == kUdp && old_sum == 0) return;  // the sender computed no UDP checksum
  OnesSum sum;
  sum.add_word(static_cast<uint16_t>(~old_sum));
  for (int i = 0; i < 8; i += 2) {
    uint16_t before, after;
    std::memcpy(&before, old_addresses + i, 2);
    std::memcpy(&after, new_addresses + i, 2);
    sum.add_word(static_cast<uint16_t>(~before));
    sum.add_word(after);
  }
  store(field, udp_on_wire(protocol, static_cast<uint16_t>(~sum.folded())));
}

void rewrite_ipv4(uint8_t* pkt, std::size_t n, const char* dest_ip, const char* local_ip) {
  if (n < kIpv4MinHeader) return;
  const std::size_t header_len = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
  if (header_len < kIpv4MinHeader || header_len > n) return;
  uint8_t new_addresses[8];
  if (inet_pton(AF_INET, dest_ip, new_addresses) != 1 || inet_pton(AF_INET, local_ip, new_addresses + 4) != 1)
    return;

  uint8_t old_addresses[8];
  std::memcpy(old_addresses, pkt + 12, 8);
  std::memcpy(pkt + 12, new_addresses, 8);
  store(pkt + 10, 0);
  store(pkt + 10, compute_ip_checksum(pkt, header_len));

  const uint8_t protocol = pkt[9];
  std::size_t min_header = 0;
  const std::size_t field_at = checksum_offset(protocol, min_header);
  if (field_at == 0) return;
  const std::size_t total = read_be16(pkt + 2);
  if (total < header_len || total > n) return;
  const std::size_t transport_len = total - header_len;

  const uint16_t fragment = read_be16(pkt + 6);
  const bool more_fragments = (fragment & 0x2000) != 0;
  const std::size_t fragment_offset = fragment & 0x1FFF;
  if (fragment_offset != 0) return;  // no transport header in this fragment
  if (transport_len < min_header) return;
  if (more_fragments)
    adjust_transport_v4(pkt + header_len + field_at, old_addresses, new_addresses, protocol);
  else
    recompute_transport_v4(pkt, header_len, transport_len, protocol, field_at);
}

void rewrite_ipv6(uint8_t* pkt, std::size_t n) {
  if (n < kIpv6Header) return;
  const uint8_t next_header = pkt[6];
  std::size_t min_header = 0;
  const std::size_t field_at = checksum_offset(next_header, min_header);
  if (field_at == 0) return;
  const std::size_t payload_len = read_be16(pkt + 4);
  if (payload_len > n - kIpv6Header || payload_len < min_header) return;
  uint8_t* transport = pkt + kIpv6Header;
  store(transport + field_at, 0);
  OnesSum sum;
  add_ipv6_pseudo_header(sum, pkt, payload_len);
  sum.add(transport, payload_len);
  store(transport + field_at, udp_on_wire(next_header, sum.checksum()));
}

}  // namespace

uint16_t compute_ip_checksum(const void* data, std::size_t len) {
  OnesSum sum;
  sum.add(static_cast<const uint8_t*>(data), len);
  return sum.checksum();
}

uint16_t compute_tcp_udp_checksum(const uint8_t* ip_header, const uint8_t* transport, std::size_t length,
                                  bool ipv6, const char* src, const char* dst) {
  OnesSum sum;
  if (ipv6) {
    add_ipv6_pseudo_header(sum, ip_header, length);
  } else {
    uint8_t s[4] = {}, d[4] = {};
    if (src == nullptr || inet_pton(AF_INET, src, s) != 1) std::memset(s, 0, sizeof s);
    if (dst == nullptr || inet_pton(AF_INET, dst, d) != 1) std::memset(d, 0, sizeof d);
    add_ipv4_pseudo_header(sum, s, d, ip_header[9], length);
  }
  sum.add(transport, length);
  return sum.checksum();
}

void rewrite_inbound_packet(uint8_t* pkt, std::size_t n, const char* dest_ip, const char* local_ip) {
  if (pkt == nullptr || n == 0) return;
  switch (pkt[0] >> 4) {
    case 4:
      rewrite_ipv4(pkt, n, dest_ip, local_ip);
      break;
    case 6:
      rewrite_ipv6(pkt, n);
      break;
    default:
      break;  // any other version goes to the device unchanged
  }
}
