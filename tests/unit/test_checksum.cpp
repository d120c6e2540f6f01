// Checksums and the inbound address rewrite, checked against packets whose checksums the kernel
// computed (captured from a TUN device) and against a naive big-endian one's-complement sum.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tunnel/checksum.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two hex digits per byte, so "4500" gives 0x45, 0x00. A single trailing digit is dropped by
// the i + 1 < size bound.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Read from a TUN device in a private network namespace: 10.9.0.1 -> 10.9.0.2 and
// fd09::1 -> fd09::2; UDP payloads of odd length, TCP SYNs with options.
const Bytes kUdp4 = from_hex(
    "4500002bec8e400040113a1f0a0900010a090002d57313880017f41068656c6c6f20636865636b73756d21");
// Adjacent string literals join into one hex string before from_hex runs.
const Bytes kTcp4 = from_hex(
    "4500003c71a440004006b5030a0900010a090002b66000507b8f7a7e00000000a002faf042c80000020405b40402080ad9896fe700000000"
    "0103030a");
const Bytes kUdp6 = from_hex(
    "600e7b8900191140fd090000000000000000000000000001fd090000000000000000000000000002a7e913890019c36068656c6c6f2076"
    "3620636865636b73756d");
const Bytes kTcp6 = from_hex(
    "60034ab200280640fd090000000000000000000000000001fd090000000000000000000000000002916801bbd15c3ed000000000a002fd20"
    "b6560000020405a00402080a1059e6d9000000000103030a");

// The obviously correct sum: 16-bit big-endian words, carries folded at the end.
uint16_t naive_sum(const Bytes& b) {
  // The 64-bit accumulator loses no carries. An odd last byte is the high half of a word padded
  // with zero, so {0x12, 0x34, 0x56} sums 0x1234 + 0x5600 = 0x6834. Folding 0x1FFFE gives 0xFFFE +
  // 1 = 0xFFFF.
  uint64_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) s += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The two bytes a checksum function's memory-order result puts into a packet.
Bytes stored(uint16_t memory_order) {
  // The memcpy keeps the value in host memory order, which is the order in which the checksum
  // functions' results are written into packets. Comparing bytes this way works on any endianness.
  Bytes b(2);
  std::memcpy(b.data(), &memory_order, 2);
  return b;
}
// Gives big-endian bytes, so 0x1234 becomes {0x12, 0x34}, matching how a checksum looks inside a
// packet.
Bytes be(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

bool is_v6(const Bytes& p) { return (p[0] >> 4) == 6; }
// IPv6 is taken as a fixed 40-byte header with no extension headers followed. For IPv4 the low
// nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20.
std::size_t transport_at(const Bytes& p) { return is_v6(p) ? 40 : static_cast<std::size_t>(p[0] & 0x0F) * 4; }
std::size_t transport_len(const Bytes& p) {
  // For IPv6 this is the payload-length field. For IPv4 it is the total length minus the header
  // length.
  return is_v6(p) ? static_cast<std::size_t>((p[4] << 8) | p[5]) : static_cast<std::size_t>((p[2] << 8) | p[3]) - transport_at(p);
}
uint8_t protocol(const Bytes& p) { return is_v6(p) ? p[6] : p[9]; }
// Protocol 6 (TCP) keeps its checksum 16 bytes into the segment. Every other protocol is treated
// as UDP, at 6 bytes in.
std::size_t field_at(const Bytes& p) { return transport_at(p) + (protocol(p) == 6 ? 16 : 6); }

// Pseudo-header (from the packet's own addresses) followed by the transport bytes.
Bytes checksummed_span(const Bytes& p) {
  Bytes s;
  const std::size_t len = transport_len(p);
  // The IPv6 pseudo-header is both addresses (bytes 8 to 39), a 32-bit length, three zero bytes
  // and the next-header value. The IPv4 one is both addresses (bytes 12 to 19), a zero byte, the
  // protocol and a 16-bit length.
  if (is_v6(p)) {
    s.assign(p.begin() + 8, p.begin() + 40);
    Bytes tail = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                  static_cast<uint8_t>(len), 0, 0, 0, p[6]};
    s.insert(s.end(), tail.begin(), tail.end());
  } else {
    s.assign(p.begin() + 12, p.begin() + 20);
    Bytes tail = {0, p[9], static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    s.insert(s.end(), tail.begin(), tail.end());
  }
  s.insert(s.end(), p.begin() + static_cast<long>(transport_at(p)),
           p.begin() + static_cast<long>(transport_at(p) + len));
  return s;
}

// A packet verifies when its words, checksum included, sum to all ones.
bool header_verifies(const Bytes& p) { return naive_sum(Bytes(p.begin(), p.begin() + static_cast<long>(transport_at(p)))) == 0xFFFF; }
bool transport_verifies(const Bytes& p) { return naive_sum(checksummed_span(p)) == 0xFFFF; }

// inet_pton returns 1 on success. Otherwise the failure is recorded and the zeroed bytes are
// returned.
Bytes address4(const char* text) {
  Bytes b(4);
  EXPECT_EQ(1, inet_pton(AF_INET, text, b.data()));
  return b;
}

struct Known {
  const char* name;
  const Bytes* packet;
};
const Known kKnown[] = {{"udp4", &kUdp4}, {"tcp4", &kTcp4}, {"udp6", &kUdp6}, {"tcp6", &kTcp6}};

// Every length from 0 to 300 at start offsets 0 to 3 covers unaligned starts and odd tails. Each
// result must equal the complement of the naive sum, written big-endian.
TEST(Checksum, MatchesNaiveSumForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes storage(300 + 3);
  for (auto& b : storage) b = static_cast<uint8_t>(rng());
  storage[10] = storage[11] = 0xFF;  // runs of all-ones words exercise the carry folding
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t len = 0; len <= 300; ++len) {
      const Bytes span(storage.begin() + static_cast<long>(offset), storage.begin() + static_cast<long>(offset + len));
      ASSERT_EQ(stored(compute_ip_checksum(storage.data() + offset, len)), be(static_cast<uint16_t>(~naive_sum(span))))
          << "offset " << offset << " length " << len;
    }
  }
  const Bytes ones(64, 0xFF), zeros(64, 0);
  // All-ones data sums to 0xFFFF, whose complement is 0; all-zero data gives 0xFFFF.
  EXPECT_EQ(stored(compute_ip_checksum(ones.data(), ones.size())), be(0x0000));
  EXPECT_EQ(stored(compute_ip_checksum(zeros.data(), zeros.size())), be(0xFFFF));
}

TEST(Checksum, ReproducesTheKernelsChecksumsOfRealPackets) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.name);
    Bytes p = *k.packet;
    ASSERT_TRUE(transport_verifies(p));
    const Bytes expect_transport(p.begin() + static_cast<long>(field_at(p)), p.begin() + static_cast<long>(field_at(p) + 2));
    // The checksum field is part of the summed bytes, so it is zeroed before recomputing. For IPv4
    // the pseudo-header addresses are passed as text matching the packet's own.
    p[field_at(p)] = p[field_at(p) + 1] = 0;
    // IPv6 takes the addresses from the packet; the texts must not matter.
    const uint16_t sum = is_v6(p) ? compute_tcp_udp_checksum(p.data(), p.data() + 40, transport_len(p), true, nullptr, "x")
                                  : compute_tcp_udp_checksum(p.data(), p.data() + transport_at(p), transport_len(p),
                                                             false, "10.9.0.1", "10.9.0.2");
    EXPECT_EQ(stored(sum), expect_transport);
    if (!is_v6(p)) {
      ASSERT_TRUE(header_verifies(p));
      const Bytes expect_header(p.begin() + 10, p.begin() + 12);
      // The same applies to the IPv4 header checksum at bytes 10 and 11, which covers only the 20
      // header bytes.
      p[10] = p[11] = 0;
      EXPECT_EQ(stored(compute_ip_checksum(p.data(), 20)), expect_header);
    }
  }
}

struct Rewrite {
  const char* name;
  const Bytes* packet;
  const char* dest;
  const char* local;
};

// IPv6 packets keep their addresses under an IPv4 pair but must still end with a valid transport
// checksum.
TEST(Rewrite, SetsTheConfiguredPairAndValidChecksums) {
  const Rewrite cases[] = {
      {"udp4 to other pair", &kUdp4, "192.168.77.5", "172.16.0.9"},
      {"tcp4 to other pair", &kTcp4, "10.10.2.2", "10.10.1.2"},
      {"tcp4 unchanged pair", &kTcp4, "10.9.0.1", "10.9.0.2"},
      {"udp4 extreme addresses", &kUdp4, "255.255.255.255", "0.0.0.0"},
      {"udp6", &kUdp6, "10.10.2.2", "10.10.1.2"},
      {"tcp6", &kTcp6, "10.10.2.2", "10.10.1.2"},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = *c.packet;
    // A stale transport checksum must be replaced, not kept.
    p[field_at(p)] ^= 0x5A;
    rewrite_inbound_packet(p.data(), p.size(), c.dest, c.local);
    if (is_v6(p)) {
      EXPECT_TRUE(std::equal(p.begin() + 8, p.begin() + 40, c.packet->begin() + 8));
    } else {
      EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), address4(c.dest));
      EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 20), address4(c.local));
      EXPECT_TRUE(header_verifies(p));
    }
    EXPECT_TRUE(transport_verifies(p));
    // Everything but addresses and checksums is untouched.
    Bytes a = p, b = *c.packet;
    // The transport checksum is blanked in both copies, and for IPv4 bytes 10 to 19 (header
    // checksum and both addresses), so any other changed byte fails the comparison.
    for (Bytes* x : {&a, &b}) {
      (*x)[field_at(*x)] = (*x)[field_at(*x) + 1] = 0;
      if (!is_v6(*x)) std::fill(x->begin() + 10, x->begin() + 20, 0);
    }
    EXPECT_EQ(a, b);
  }
}

// A first byte of 0x46 gives a header of 6 * 4 = 24 bytes, and the total length grows by the four
// inserted bytes. Both checksums must then account for the longer header.
TEST(Rewrite, HeaderWithOptionsIsCoveredWhole) {
  Bytes p = kUdp4;
  p.insert(p.begin() + 20, {1, 1, 1, 1});  // four NOP options: header length 24
  p[0] = 0x46;
  p[3] = static_cast<uint8_t>(p[3] + 4);
  rewrite_inbound_packet(p.data(), p.size(), "10.1.1.1", "10.2.2.2");
  EXPECT_TRUE(header_verifies(p));
  EXPECT_TRUE(transport_verifies(p));
  EXPECT_EQ(Bytes(p.begin() + 24, p.end()).size(), kUdp4.size() - 20);
}

// Varies two payload bytes until the correct UDP checksum over the rewritten addresses is 0.
Bytes udp_whose_checksum_is_zero(const Bytes& base, const char* dest, const char* local) {
  // For IPv4 the new pair is written first, because the checksum must come out as 0 under the
  // rewritten addresses. Of the 65536 values tried in the last two payload bytes, the loop stops
  // at one where the sum with the field zeroed is 0xFFFF, meaning a computed checksum of 0. For
  // IPv6 the copy back only rewrites bytes that were never changed.
  Bytes p = base;
  if (!is_v6(p)) {
    const Bytes d = address4(dest), l = address4(local);
    std::copy(d.begin(), d.end(), p.begin() + 12);
    std::copy(l.begin(), l.end(), p.begin() + 16);
  }
  const std::size_t last = p.size() - 2;
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    p[last] = static_cast<uint8_t>(v >> 8);
    p[last + 1] = static_cast<uint8_t>(v);
    p[field_at(p)] = p[field_at(p) + 1] = 0;
    if (naive_sum(checksummed_span(p)) == 0xFFFF) break;
  }
  EXPECT_EQ(naive_sum(checksummed_span(p)), 0xFFFF);
  // Back to the original addresses, as the packet arrives.
  std::copy(base.begin() + 12, base.begin() + 20, p.begin() + 12);
  return p;
}

// In UDP a transmitted 0 means no checksum, so a computed 0 must appear as 0xFFFF, which still
// verifies.
TEST(Rewrite, UdpChecksumOfZeroIsSentAsAllOnes) {
  for (const Bytes* base : {&kUdp4, &kUdp6}) {
    Bytes p = udp_whose_checksum_is_zero(*base, "10.7.7.7", "10.8.8.8");
    rewrite_inbound_packet(p.data(), p.size(), "10.7.7.7", "10.8.8.8");
    EXPECT_EQ(Bytes(p.begin() + static_cast<long>(field_at(p)), p.begin() + static_cast<long>(field_at(p) + 2)), be(0xFFFF));
    EXPECT_TRUE(transport_verifies(p));
  }
}

// A UDP datagram split into two IPv4 fragments: the first holds the UDP header, the second only
// data. After the rewrite the reassembled datagram must verify under the new addresses and the
// data must be intact.
TEST(Rewrite, FragmentsKeepTheirDataAndTheDatagramVerifies) {
  // The datagram is a 20-byte IP header, an 8-byte UDP header and 100 data bytes: udp_len is 108
  // and the total length is 128. The checksum is computed with the field zeroed and then stored.
  Bytes payload(100);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
  Bytes whole = kUdp4;
  whole.resize(28);
  whole.insert(whole.end(), payload.begin(), payload.end());
  const std::size_t udp_len = whole.size() - 20;
  whole[2] = static_cast<uint8_t>(whole.size() >> 8);
  whole[3] = static_cast<uint8_t>(whole.size());
  whole[24] = static_cast<uint8_t>(udp_len >> 8);
  whole[25] = static_cast<uint8_t>(udp_len);
  whole[26] = whole[27] = 0;
  const uint16_t sum = static_cast<uint16_t>(~naive_sum(checksummed_span(whole)));
  whole[26] = static_cast<uint8_t>(sum >> 8);
  whole[27] = static_cast<uint8_t>(sum);
  ASSERT_TRUE(transport_verifies(whole));

  // Each fragment copies the IP header and one slice of the IP payload. The offset field counts
  // 8-byte units with 0x2000 as the more-fragments bit, so the slice from 56 gets offset 7.
  auto fragment = [&](std::size_t from, std::size_t to, bool more) {
    Bytes f(whole.begin(), whole.begin() + 20);
    f.insert(f.end(), whole.begin() + static_cast<long>(20 + from), whole.begin() + static_cast<long>(20 + to));
    f[2] = static_cast<uint8_t>(f.size() >> 8);
    f[3] = static_cast<uint8_t>(f.size());
    const uint16_t flags = static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8));
    f[6] = static_cast<uint8_t>(flags >> 8);
    f[7] = static_cast<uint8_t>(flags);
    return f;
  };
  // The first fragment carries the UDP header plus 48 data bytes; the second carries the remaining
  // 52 data bytes only.
  Bytes first = fragment(0, 56, true), second = fragment(56, udp_len, false);
  const Bytes second_before = second;
  rewrite_inbound_packet(first.data(), first.size(), "172.30.0.1", "172.30.0.2");
  rewrite_inbound_packet(second.data(), second.size(), "172.30.0.1", "172.30.0.2");
  EXPECT_TRUE(header_verifies(first));
  EXPECT_TRUE(header_verifies(second));
  // The second fragment has no transport header, so only its IP header may change.
  EXPECT_TRUE(std::equal(second.begin() + 20, second.end(), second_before.begin() + 20));

  // Reassembly puts the rewritten UDP checksum from the first fragment back over the whole
  // datagram. It must verify under the new addresses with the data intact.
  Bytes joined(first.begin(), first.begin() + 20);
  joined.insert(joined.end(), first.begin() + 20, first.end());
  joined.insert(joined.end(), second.begin() + 20, second.end());
  joined[2] = static_cast<uint8_t>(joined.size() >> 8);
  joined[3] = static_cast<uint8_t>(joined.size());
  EXPECT_EQ(Bytes(joined.begin() + 12, joined.begin() + 16), address4("172.30.0.1"));
  EXPECT_TRUE(std::equal(joined.begin() + 28, joined.end(), payload.begin()));
  EXPECT_TRUE(transport_verifies(joined));
}

// Every prefix of every packet, in a buffer of exactly that size (the sanitizer build catches any
// read past it), followed in a second run by guard bytes that must survive.
TEST(Rewrite, TruncatedPacketsAreNeverReadOrWrittenPastTheirEnd) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.name);
    // Every prefix is tried, from empty (passed as null) to the full packet. The second run places
    // 64 bytes of 0xA5 past n, and they must all survive.
    for (std::size_t n = 0; n <= k.packet->size(); ++n) {
      Bytes exact(k.packet->begin(), k.packet->begin() + static_cast<long>(n));
      rewrite_inbound_packet(exact.empty() ? nullptr : exact.data(), n, "10.1.2.3", "10.3.2.1");
      Bytes guarded(k.packet->begin(), k.packet->begin() + static_cast<long>(n));
      guarded.resize(n + 64, 0xA5);
      rewrite_inbound_packet(guarded.data(), n, "10.1.2.3", "10.3.2.1");
      EXPECT_TRUE(std::all_of(guarded.begin() + static_cast<long>(n), guarded.end(), [](uint8_t b) { return b == 0xA5; }))
          << "length " << n;
      // Once the IP header fits but the declared length exceeds what arrived, the transport bytes
      // must be left exactly as received.
      if (n < k.packet->size() && n >= transport_at(*k.packet)) {
        // The declared length now exceeds what arrived: the transport checksum is left alone.
        EXPECT_TRUE(std::equal(guarded.begin() + static_cast<long>(transport_at(*k.packet)),
                               guarded.begin() + static_cast<long>(n), k.packet->begin() + static_cast<long>(transport_at(*k.packet))))
            << "length " << n;
      }
    }
  }
}

TEST(Rewrite, InconsistentHeadersAreLeftAlone) {
  struct Case {
    const char* name;
    const Bytes* base;
    void (*spoil)(Bytes&);
    bool addresses_rewritten;
  };
  // A first byte of 0x4F declares 15 * 4 = 60 header bytes, and 0x44 declares 16, both refused
  // whole. Where addresses_rewritten is true, the IPv4 header itself is still valid, so only the
  // transport part is skipped.
  const Case cases[] = {
      {"header length 60 > packet", &kUdp4, [](Bytes& p) { p[0] = 0x4F; }, false},
      {"header length 16 < minimum", &kUdp4, [](Bytes& p) { p[0] = 0x44; }, false},
      {"total length beyond packet", &kTcp4, [](Bytes& p) { p[2] = 0xFF; }, true},
      {"total length inside header", &kTcp4, [](Bytes& p) { p[2] = 0; p[3] = 12; }, true},
      {"tcp segment shorter than its header", &kTcp4, [](Bytes& p) { p[2] = 0; p[3] = 36; }, true},
      {"udp shorter than its header", &kUdp4, [](Bytes& p) { p[2] = 0; p[3] = 27; }, true},
      {"ipv6 payload beyond packet", &kUdp6, [](Bytes& p) { p[4] = 0x10; }, false},
      {"ipv6 tcp shorter than header", &kTcp6, [](Bytes& p) { p[4] = 0; p[5] = 19; }, false},
      {"version 5", &kUdp4, [](Bytes& p) { p[0] = 0x55; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = *c.base;
    c.spoil(p);
    const Bytes before = p;
    rewrite_inbound_packet(p.data(), p.size(), "10.1.2.3", "10.3.2.1");
    const std::size_t header = is_v6(*c.base) ? 40 : 20;
    // Bytes past the fixed header stay unchanged in every case.
    EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(header), p.end(), before.begin() + static_cast<long>(header)));
    if (c.addresses_rewritten) {
      EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), address4("10.1.2.3"));
      EXPECT_TRUE(header_verifies(p));
    } else {
      EXPECT_EQ(p, before);
    }
  }
  // An IPv4 packet cannot take IPv6 pair addresses: it goes on unchanged rather than half-written.
  Bytes p = kUdp4;
  // An IPv6 destination text cannot be stored in an IPv4 header, so the whole packet must come
  // through unchanged.
  rewrite_inbound_packet(p.data(), p.size(), "fd00:0000:0000:0000:0000:0000:0000:0001", "10.3.2.1");
  EXPECT_EQ(p, kUdp4);
}

}  // namespace
