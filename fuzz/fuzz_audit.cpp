// libFuzzer entry point; the target itself is fuzz_audit in fuzz/targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_audit(data, size);
  return 0;
}
