// libFuzzer entry point; the target itself is fuzz_vos_lrp in fuzz/targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_vos_lrp(data, size);
  return 0;
}
