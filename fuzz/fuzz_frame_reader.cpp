// libFuzzer entry point; the target itself is fuzz_frame_reader in fuzz/targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_frame_reader(data, size);
  return 0;
}
