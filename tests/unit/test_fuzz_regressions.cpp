// Replays the fuzz inputs kept in the repository through the same entry functions the fuzzers
// run: the seeds of each target (fuzz/corpus/<target>/) and every input that once found a fault
// (fuzz/regressions/<target>/). An input that breaks again aborts or is reported by the
// sanitizers of a sanitized build; the entries also check their own invariants.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "test_util.h"

namespace {

struct Target {
  const char* name;
  void (*entry)(const uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"frame_reader", fuzz_frame_reader}, {"dispatch", fuzz_dispatch},
    {"vos_lrp", fuzz_vos_lrp},           {"config", fuzz_config},
    {"ratchet_text", fuzz_ratchet_text}, {"radix64_addchain", fuzz_radix64_addchain},
    {"blacklist", fuzz_blacklist},       {"audit", fuzz_audit},
};

// Test names and failure messages show the target's name.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<std::filesystem::path> kept_inputs(const std::string& target) {
  std::vector<std::filesystem::path> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(VEK_FUZZ_DIR) / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FuzzRegressions : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegressions, KeptInputsRunCleanly) {
  const Target& t = GetParam();
  const std::vector<std::filesystem::path> inputs = kept_inputs(t.name);
  // Every target keeps seeds; an empty list would mean the replay found nothing to run.
  ASSERT_FALSE(inputs.empty()) << "no kept inputs for " << t.name;
  for (const auto& path : inputs) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    // Named on standard error first, so that an input that aborts the test is identified.
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    CapturedOutput out(1);
    t.entry(bytes.data(), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
