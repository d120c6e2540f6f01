// Frame bodies from the other gateway into the inbound dispatch (handle_on_read).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/target_tunnel.h"
#include "fuzz/targets.h"
#include "guard/blacklist.h"
#include "link/wire.h"

void fuzz_dispatch(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    // A body that names a key-management handler may touch the store; only then is it reset.
    const bool key_message = n >= kPrefixSize && (std::memcmp(rest, "vos_token", kPrefixSize) == 0 ||
                                                  std::memcmp(rest, "lrp_token", kPrefixSize) == 0);
    reset_fuzz_tunnel(key_message);
    dispatch_body(rest, std::min(n, kMaxBody));
    return;
  }
  reset_fuzz_tunnel(false);
  const std::vector<uint8_t> body = sealed_body(0, rest, std::min(n, kMaxPacket));
  fuzz_require(!body.empty(), "a data message can be sealed");
  dispatch_body(body.data(), body.size());
  fuzz_require(ipAttempts.empty(), "a message sealed under the paired chain is never counted against its sender");
}
