/*
 * Holds the shared record list and moves records between config.txt, the console and run-time
 * code. read_configuration turns each KEY_index = value line into a setting on record index,
 * growing the list and gatewayCount to cover the largest index seen. write_configuration prints
 * the same keys back in that form. push_back places a record at position gatewayCount, reusing a
 * slot already there, and add_gateway_config then raises the count. Allocation failure on either
 * path ends the process.
 */
#include "console/gateway_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console/out.h"
#include "console/stdin_io.h"
#include "guard/audit.h"

std::mutex health_mutex;
std::mutex wait_mutex;
ConfigList gatewayConfigs;
std::size_t gatewayCount = 0;

GatewayConfig::GatewayConfig() {
  // Zeroes every byte, embedded timers and stats included, before setting healthy.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  healthy = true;
}

GatewayConfig GatewayConfig::zeroed() {
  GatewayConfig c;
  c.healthy = false;
  return c;
}

bool ConfigList::grow_to(std::size_t n) {
  // Nothing is added when n slots already exist; on a failed allocation, records appended before
  // it stay in the list.
  if (n > kMaxGatewayConfigs) return false;
  try {
    records_.reserve(n);
    while (records_.size() < n) records_.push_back(std::make_unique<GatewayConfig>(GatewayConfig::zeroed()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ConfigList::push_back(const GatewayConfig& rec) {
  if (gatewayCount + 1 > kMaxGatewayConfigs) return false;
  try {
    // Example: with gatewayCount 3 and five slots, the record replaces slot 3; with three slots it
    // is appended.
    if (records_.size() > gatewayCount) {
      // A removed record's slot is reused; the slot holds a fresh allocation of its own.
      records_[gatewayCount] = std::make_unique<GatewayConfig>(rec);
    } else {
      records_.push_back(std::make_unique<GatewayConfig>(rec));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::unique_ptr<GatewayConfig> ConfigList::take(std::size_t i) {
  // Moving the pointer out before erase keeps the record at its address; i must be below the list
  // size.
  std::unique_ptr<GatewayConfig> out = std::move(records_[i]);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

void ConfigList::clear() { records_.clear(); }

namespace {

// ^([0-9]{1,3}\.){3}[0-9]{1,3}$ : four dot-separated groups of one to three digits (values are not
// range-checked).
bool matches_ipv4_form(const std::string& t) {
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 4) ++i, ++digits;
    if (digits < 1 || digits > 3) return false;
    ++groups;
    if (i == t.size()) return groups == 4;
    if (t[i] != '.' || groups == 4) return false;
    ++i;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ^([0-9a-fA-F]{0,4}:){7}[0-9a-fA-F]{0,4}$ : exactly eight colon-separated groups of up to four hex
// digits, empty groups allowed (so "::1" is refused: it has two colons, not seven).
bool matches_ipv6_form(const std::string& t) {
  int colons = 0;
  std::size_t run = 0;
  for (char c : t) {
    if (c == ':') {
      if (++colons > 7) return false;
      run = 0;
    } else if (is_hex(c)) {
      if (++run > 4) return false;
    } else {
      return false;
    }
  }
  // An empty string fails here because it has no colons.
  return colons == 7;
}

}  // namespace

bool isValidIP(const std::string& text) { return matches_ipv4_form(text) || matches_ipv6_form(text); }

long find_live_config(const GatewayConfig& copy) {
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    const GatewayConfig& c = gatewayConfigs[i];
    if (std::strcmp(c.PROXY_IP, copy.PROXY_IP) == 0 && std::strcmp(c.LOCAL_IP, copy.LOCAL_IP) == 0 &&
        std::strcmp(c.DEST_IP, copy.DEST_IP) == 0)
      return static_cast<long>(i);
  }
  return -1;
}

namespace {

[[noreturn]] void out_of_memory() {
  con_puts("Failed to reallocate memory");
  std::exit(1);
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Applies one "KEY_i = value" line. Returns false when the line must be reported as malformed.
bool apply_setting(GatewayConfig& rec, const char* key, const char* value) {
  auto copy_address = [&](char* field) {
    if (!isValidIP(value)) return false;
    // Accepted forms are at most 39 characters, so the 46-byte field holds them whole.
    std::snprintf(field, 46, "%s", value);
    return true;
  };
  // Keys match by prefix in this order; an unknown key is ignored and not reported.
  if (starts_with(key, "LOCAL_IP")) return copy_address(rec.LOCAL_IP);
  if (starts_with(key, "DEST_IP")) return copy_address(rec.DEST_IP);
  if (starts_with(key, "PROXY_IP")) return copy_address(rec.PROXY_IP);
  if (starts_with(key, "LAN1_PORT")) {
    // atoi gives 0 for text such as "abc"; only the exact value "yes" makes IS_SERVER true.
    rec.LAN1_PORT = std::atoi(value);
  } else if (starts_with(key, "IS_SERVER")) {
    rec.IS_SERVER = std::strcmp(value, "yes") == 0;
  } else if (starts_with(key, "DB")) {
    rec.DB = std::atoi(value);
  }
  return true;
}

}  // namespace

void read_configuration(const char* path) {
  FILE* f = std::fopen(path, "r");
  // A missing file leaves the list as it was, with no message.
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char key[256];
    char value[256];
    // A value with spaces keeps only its first word; a line over 255 characters is read and parsed
    // in pieces.
    if (std::sscanf(line, "%255s = %255s", key, value) != 2) {
      err_printf("Malformed line: %s", line);
      continue;
    }
    // The index follows the last underscore: "LAN1_PORT_12" gives 12.
    const char* underscore = std::strrchr(key, '_');
    if (!underscore || underscore[1] == '\0') {
      err_printf("Malformed key: %s", key);
      continue;
    }
    const char* index_text = underscore + 1;
    char* end = nullptr;
    // Cleared so that an ERANGE below can only come from this strtol.
    errno = 0;
    long index = std::strtol(index_text, &end, 10);
    if (end == index_text || *end != '\0') {
      err_printf("Non-numeric index: %s", index_text);
      continue;
    }
    if (errno == ERANGE || index < 0 || index > 2147483647L) {
      err_printf("Index out of range: %ld", index);
      continue;
    }
    std::size_t idx = static_cast<std::size_t>(index);
    // Example: "DEST_IP_2" with no records grows the list to three, with 0 and 1 zeroed, and sets
    // gatewayCount to 3; an index of kMaxGatewayConfigs or more makes grow_to fail, which exits.
    if (idx >= gatewayCount) {
      if (!gatewayConfigs.grow_to(idx + 1)) out_of_memory();
      gatewayCount = idx + 1;
    }
    if (!apply_setting(gatewayConfigs[idx], key, value)) err_printf("Malformed line: %s", line);
  }
  std::fclose(f);
}

void write_configuration(const char* path, ConfigList& configs, std::size_t count) {
  // The file is truncated, so records past count are dropped from it.
  FILE* f = std::fopen(path, "w");
  if (!f) {
    con_puts("Failed to open configuration file for writing.");
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const GatewayConfig& c = configs[i];
    std::fprintf(f, "LOCAL_IP_%zu = %s\n", i, c.LOCAL_IP);
    std::fprintf(f, "DEST_IP_%zu = %s\n", i, c.DEST_IP);
    std::fprintf(f, "PROXY_IP_%zu = %s\n", i, c.PROXY_IP);
    std::fprintf(f, "LAN1_PORT_%zu = %d\n", i, c.LAN1_PORT);
    std::fprintf(f, "IS_SERVER_%zu = %s\n", i, c.IS_SERVER ? "yes" : "no");
    std::fprintf(f, "DB_%zu = %d\n", i, c.DB);
  }
  std::fclose(f);
}

bool display_gateway_configs(ConfigList& configs, std::size_t count) {
  // An empty list prints nothing; callers show their own hint on false.
  if (count == 0) return false;
  con_puts("Gateway Configurations:");
  for (std::size_t i = 0; i < count; ++i) {
    const GatewayConfig& c = configs[i];
    con_printf("Index: %zu\nOther Vek Gateway IP: %s\nLocal target IP: %s\nDestination IP: %s\nPort: %d\nIs Server: %d\n\n",
               i, c.PROXY_IP, c.LOCAL_IP, c.DEST_IP, c.LAN1_PORT, c.IS_SERVER ? 1 : 0);
  }
  return true;
}

void add_gateway_config(const GatewayConfig& config) {
  if (!gatewayConfigs.push_back(config)) out_of_memory();
  ++gatewayCount;
}
