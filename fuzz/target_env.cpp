/*
 * Shared surroundings of the fuzz targets: an invariant check that aborts with a message, a
 * temporary working directory made on first use, and a file writer that checks its result.
 */
#include "fuzz/target_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/targets.h"

namespace {

std::string& workdir_path() {
  static std::string path;
  return path;
}

void remove_workdir() {
  std::error_code ignored;
  if (!workdir_path().empty()) std::filesystem::remove_all(workdir_path(), ignored);
}

}  // namespace

void fuzz_require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  // Aborting makes the fuzzer keep the input as a crash, with the printed text naming the broken
  // invariant.
  std::abort();
}

const std::string& fuzz_workdir() {
  std::string& path = workdir_path();
  // Only the first call makes the directory, changes into it and registers the exit cleanup; later
  // calls return the same path.
  if (path.empty()) {
    char tmpl[] = "/tmp/vek-fuzz-XXXXXX";
    fuzz_require(::mkdtemp(tmpl) != nullptr, "a temporary directory can be made");
    path = tmpl;
    std::filesystem::current_path(path);
    std::atexit(remove_workdir);
  }
  return path;
}

void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The stream state is checked after the write, so a failed open or short write ends the run.
  fuzz_require(static_cast<bool>(out), "the input file can be written");
}
