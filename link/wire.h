#pragma once
// The frame envelope and the fixed sizes of the gateway-to-gateway messages.
//
// Frame: security byte 0x71 ('q'), body length L as 2 bytes big-endian, then L body bytes.
// Data and turn message body: 16-byte block token, 12-byte nonce, sealed payload (n + 16 tag).
// Key-management body: 9-byte prefix "vos_token" or "lrp_token", then the same three fields.
#include <cstddef>
#include <cstdint>

constexpr uint8_t kSecurityByte = 0x71;
constexpr std::size_t kHeaderSize = 3;
constexpr std::size_t kMaxBody = 4000;
constexpr std::size_t kTokenSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPrefixSize = 9;
constexpr std::size_t kDataOverhead = kTokenSize + kNonceSize + kTagSize;  // body = packet + 44
constexpr std::size_t kFrameOverhead = kHeaderSize + kDataOverhead;        // frame = packet + 47
constexpr std::size_t kMaxPacket = kMaxBody - kDataOverhead;               // 3956
constexpr std::size_t kTunReadSize = 4000;
static_assert(kDataOverhead == 44 && kFrameOverhead == 47 && kMaxPacket == 3956);
static_assert(kHeaderSize + kPrefixSize + kTokenSize + kNonceSize + 5 + kTagSize == 61, "ccont frame");

// Writes the 3-byte header for a body of `len` bytes.
inline void put_frame_header(uint8_t* out, std::size_t len) {
  out[0] = kSecurityByte;
  out[1] = static_cast<uint8_t>((len >> 8) & 0xff);
  out[2] = static_cast<uint8_t>(len & 0xff);
}
