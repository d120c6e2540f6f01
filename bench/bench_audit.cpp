// Cost of one audit record append, as the data path pays it once per packet: with the last record
// cached (the steady state), and with the cache defeated so that every append reads the file's
// tail backwards (the first packet after a restart, or after the file changed underneath).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "guard/audit.h"

namespace fs = std::filesystem;

namespace {

// Runs the benchmark body in a fresh temporary working directory.
class TempWorkDir {
 public:
  TempWorkDir() : old_(fs::current_path()) {
    char tmpl[] = "/tmp/vek_bench_auditXXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
  }
  ~TempWorkDir() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

 private:
  fs::path old_;
  fs::path dir_;
};

// A ciphertext of n bytes; 3972 is the largest packet (3956) and its 16-byte tag.
const std::vector<uint8_t>& ciphertext(std::size_t n) {
  static std::vector<uint8_t> bytes;
  bytes.assign(n, 0x5a);
  return bytes;
}

void BM_AppendCached(benchmark::State& state) {
  TempWorkDir dir;
  const std::string path = "10.10.2.2_10.10.1.2_Incoming_Data";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ::close(fd);
  const auto& msg = ciphertext(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) handleDataBlockchain(path, msg.data(), msg.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendCached)->Arg(64)->Arg(1400)->Arg(3972);

// One line feed written by hand before each record changes the file's size, so every append must
// read the tail back; the chain stays valid because blank lines after a record are skipped.
void BM_AppendReadingBack(benchmark::State& state) {
  TempWorkDir dir;
  const std::string path = "10.10.1.2_10.10.2.2_Outgoing_Data";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const auto& msg = ciphertext(1400);
  handleDataBlockchain(path, msg.data(), msg.size());  // the first record, before any blank line
  for (auto _ : state) {
    state.PauseTiming();
    (void)!::write(fd, "\n", 1);  // a blank line: harmless to the chain, fatal to the cache
    state.ResumeTiming();
    handleDataBlockchain(path, msg.data(), msg.size());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendReadingBack);

void BM_Fnv1a(benchmark::State& state) {
  const auto& msg = ciphertext(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fnv1a(msg.data(), msg.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Fnv1a)->Arg(1400);

}  // namespace
