// An audit file as found on disk, to which one record is appended. Whatever the file held, it must
// afterwards end with a complete record (a damaged file is set aside and a new chain started).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/target_env.h"
#include "fuzz/targets.h"
#include "guard/audit.h"

namespace {

constexpr const char* kAuditFile = "10.10.2.2_10.10.1.2_Incoming_Data";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void fuzz_audit(const uint8_t* data, std::size_t size) {
  const std::string& dir = fuzz_workdir();
  // A fresh file each time, so that what the process remembers of the previous one is not used.
  std::error_code ignored;
  std::filesystem::remove(kAuditFile, ignored);
  write_file(kAuditFile, data, size);
  static const uint8_t sealed[] = {0x5a, 0x01, 0xc3, 0x7e, 0x00, 0x42, 0x99, 0x10};
  handleDataBlockchain(kAuditFile, sealed, sizeof sealed);
  const std::string after = read_all(kAuditFile);
  const std::size_t last_line = after.rfind('\n', after.size() >= 2 ? after.size() - 2 : 0);
  const std::string tail = after.substr(last_line == std::string::npos ? 0 : last_line + 1);
  fuzz_require(!after.empty() && after.back() == '\n' && tail.rfind("-block_end: ", 0) == 0,
               "the file ends with a complete record");
  // Damaged files are renamed aside; they are not kept between inputs.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".damaged-") != std::string::npos)
      std::filesystem::remove(entry.path(), ignored);
}
