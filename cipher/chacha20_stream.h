#pragma once
// ChaCha20 keystream for one message, in as few vector passes as its length allows. Block 0
// (whose first 32 bytes key Poly1305) and the message's blocks 1.. come from the same passes:
// 16 blocks at a time with AVX-512, 8 at a time with AVX2. The keystream of the pass in progress
// lies in a buffer inside the object, which is wiped with it.
//
// The 16-byte IV is ChaCha20's state words 12..15: a 32-bit little-endian block counter followed
// by 12 nonce bytes (the 64-bit-counter original construction is the same with the counter's high
// word in the nonce bytes, zero for any message under 256 GB).
#include <cstddef>
#include <cstdint>

namespace chacha20 {

// Whether the vector passes can run on this processor (AVX2 at least). Callers use another
// implementation when they cannot.
bool available();

// For tests: run only the 8-block AVX2 passes, as on a processor without AVX-512.
void limit_to_avx2(bool limit);

class MessageStream {
 public:
  // `message_bytes` is the length that xor_message will be given in total.
  MessageStream(const uint8_t key[32], const uint8_t iv[16], std::size_t message_bytes);
  ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // Keystream block 0 (64 bytes), valid until the first xor_message.
  const uint8_t* block0() const { return buf_; }

  // out = in ^ keystream from block 1, for the whole message in one call (out may equal in).
  void xor_message(uint8_t* out, const uint8_t* in);

 private:
  void pass(uint32_t first_block, std::size_t blocks);

  uint32_t state_[16];
  std::size_t message_bytes_;
  uint32_t first_ = 0;     // block number of buf_[0]
  std::size_t lanes_ = 0;  // blocks in buf_ (8 or 16)
  std::size_t used_ = 0;   // most blocks buf_ has held: what the destructor wipes
  alignas(64) uint8_t buf_[1024];
};

}  // namespace chacha20
