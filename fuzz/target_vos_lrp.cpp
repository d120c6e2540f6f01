// Key-management message bodies (after their prefix) into operate_on_vos_token and
// operate_on_lrp_token.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/target_tunnel.h"
#include "fuzz/targets.h"
#include "keys/handlers.h"
#include "link/wire.h"

namespace {

void handle(bool layer2, const uint8_t* data, std::size_t n) {
  // An allocation of the exact size, so that a read past the message is caught.
  const std::vector<uint8_t> bytes(data, data + n);
  if (layer2) {
    operate_on_lrp_token(bytes.data(), bytes.size(), 0);
  } else {
    operate_on_vos_token(bytes.data(), bytes.size(), 0);
  }
}

}  // namespace

void fuzz_vos_lrp(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const bool layer2 = (data[0] & 2) != 0;
  const uint8_t* rest = data + 1;
  std::size_t n = size - 1;
  reset_fuzz_tunnel(true);
  if ((data[0] & 1) == 0) {
    handle(layer2, rest, std::min(n, kMaxBody - kPrefixSize));
    return;
  }
  // The largest plaintext whose message still fits a frame body.
  const std::size_t max_plain = kMaxBody - kPrefixSize - kDataOverhead;
  std::vector<uint8_t> plain;
  if (n >= 5 && std::memcmp(rest, "rratc", 5) == 0) {
    // A reply: the chain code that follows is sealed to the stored key pair, so the handler opens
    // it and installs whatever chain code it carries.
    n = std::min(n, max_plain - 48);
    plain = sealed_reply(rest + 5, n - 5);
  } else {
    n = std::min(n, max_plain);
    plain.assign(rest, rest + n);
  }
  const std::vector<uint8_t> body = sealed_body(layer2 ? 2 : 1, plain.data(), plain.size());
  fuzz_require(body.size() > kPrefixSize, "a key-management message can be sealed");
  handle(layer2, body.data() + kPrefixSize, body.size() - kPrefixSize);
}
