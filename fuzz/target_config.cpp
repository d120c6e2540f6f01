// config.txt as start-up reads it. A configuration read back from what write_configuration wrote
// must equal the one read from the input.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/gateway_config.h"
#include "fuzz/target_env.h"
#include "fuzz/targets.h"

namespace {

constexpr std::size_t kIndexLimit = 1024;

// Start-up ends the process ("Failed to reallocate memory") for a key index beyond the list's
// capacity; that outcome has its own unit test. Such inputs are skipped here by scanning the file
// the way the reader does (fgets lines of at most 255 bytes, the key before " = ").
bool has_large_index(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  bool large = false;
  while (!large && std::fgets(line, sizeof line, f)) {
    char key[256];
    char value[256];
    if (std::sscanf(line, "%255s = %255s", key, value) != 2) continue;
    const char* underscore = std::strrchr(key, '_');
    if (!underscore || underscore[1] == '\0') continue;
    char* end = nullptr;
    errno = 0;
    const long index = std::strtol(underscore + 1, &end, 10);
    large = end != underscore + 1 && *end == '\0' && errno != ERANGE && index >= static_cast<long>(kIndexLimit) &&
            index <= 2147483647L;
  }
  std::fclose(f);
  return large;
}

struct Settings {
  std::string proxy, local, dest;
  int32_t port, db;
  bool server;
  bool operator==(const Settings&) const = default;
};

std::vector<Settings> settings() {
  std::vector<Settings> out;
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    const GatewayConfig& c = gatewayConfigs[i];
    for (const char* field : {c.PROXY_IP, c.LOCAL_IP, c.DEST_IP})
      fuzz_require(std::memchr(field, '\0', 46) != nullptr, "address fields stay terminated");
    out.push_back({c.PROXY_IP, c.LOCAL_IP, c.DEST_IP, c.LAN1_PORT, c.DB, c.IS_SERVER});
  }
  return out;
}

}  // namespace

void fuzz_config(const uint8_t* data, std::size_t size) {
  fuzz_workdir();
  write_file("config.txt", data, size);
  if (has_large_index("config.txt")) return;
  gatewayConfigs.clear();
  gatewayCount = 0;
  read_configuration("config.txt");
  fuzz_require(gatewayCount <= kIndexLimit, "no more records than the largest index names");
  const std::vector<Settings> first = settings();
  write_configuration("config-written.txt", gatewayConfigs, gatewayCount);
  gatewayConfigs.clear();
  gatewayCount = 0;
  read_configuration("config-written.txt");
  fuzz_require(settings() == first, "a written configuration reads back unchanged");
  gatewayConfigs.clear();
  gatewayCount = 0;
}
