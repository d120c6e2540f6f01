#include "guard/blacklist.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "console/console_state.h"
#include "console/out.h"

std::unordered_map<std::string, int32_t> ipAttempts;
std::unordered_set<std::string> blacklistedIps;
std::mutex ip_attempts_mutex;
std::mutex blacklist_mutex;
std::mutex save_blackl_mutex;

namespace {

constexpr const char* kBlacklistFile = "blacklist.txt";

// The value of an address text as a comparison key: a family mark and the raw address bytes, or
// the text itself behind its own mark when it does not parse. An IPv4-mapped IPv6 address takes
// the key of the IPv4 address it carries.
std::string address_key(const char* text) {
  unsigned char raw[16];
  if (inet_pton(AF_INET, text, raw) == 1)
    return std::string("4") + std::string(reinterpret_cast<char*>(raw), 4);
  if (inet_pton(AF_INET6, text, raw) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw, kMapped, sizeof kMapped) == 0)
      return std::string("4") + std::string(reinterpret_cast<char*>(raw + 12), 4);
    return std::string("6") + std::string(reinterpret_cast<char*>(raw), 16);
  }
  return std::string("T") + text;
}

// Parsed copy of blacklistedIps, so that the per-read check parses only the peer's text. It is
// rebuilt when this module has changed the list since the last build (generation) or when the
// list's size no longer matches, which catches a list filled by a caller's own loadBlacklist.
struct ParsedBlacklist {
  std::unordered_set<std::string> keys;
  uint64_t built_generation = ~uint64_t{0};
  std::size_t built_size = 0;
};
ParsedBlacklist parsed;
uint64_t list_generation = 0;

void list_changed() { ++list_generation; }

}  // namespace

void handle_block(const std::string& address) {
  if (blacklistedIps.count(address) != 0) {
    if (allow_print) con_printf("Ignored request from blacklisted IP: %s\n", address.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(ip_attempts_mutex);
    int32_t& count = ipAttempts[address];
    // A count loaded from the file may already sit at the top of the range; it stays there
    // rather than overflow.
    if (count < std::numeric_limits<int32_t>::max()) ++count;
  }
  if (ipAttempts[address] < kBlacklistThreshold) return;
  {
    std::lock_guard<std::mutex> lock(blacklist_mutex);
    blacklistedIps.insert(address);
    list_changed();
  }
  if (allow_print)
    con_printf("Blacklisted IP: %s after too many failed auth events.\n", address.c_str());
  saveBlacklist(ipAttempts, blacklistedIps);
}

void removeFromBlacklist(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(ip_attempts_mutex);
    ipAttempts[address] = 0;
  }
  if (blacklistedIps.count(address) == 0) return;
  {
    std::lock_guard<std::mutex> lock(blacklist_mutex);
    blacklistedIps.erase(address);
    list_changed();
  }
  con_printf("Removed IP from blacklist: %s\n", address.c_str());
  saveBlacklist(ipAttempts, blacklistedIps);
}

void saveBlacklist(const std::unordered_map<std::string, int32_t>& attempts,
                   const std::unordered_set<std::string>& blacklisted) {
  std::lock_guard<std::mutex> lock(save_blackl_mutex);
  std::ofstream out(kBlacklistFile, std::ios::out | std::ios::trunc);
  if (!out) {
    err_printf("Unable to open file to save blacklist.\n");
    return;
  }
  for (const auto& [address, count] : attempts)
    out << address << ' ' << count << ' ' << (blacklisted.count(address) != 0 ? 1 : 0) << '\n';
}

void loadBlacklist(std::unordered_map<std::string, int32_t>& attempts,
                   std::unordered_set<std::string>& blacklisted) {
  std::ifstream in(kBlacklistFile);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address;
    int32_t count = 0;
    int32_t flag = 0;
    if (!(fields >> address >> count >> flag)) break;
    attempts[address] = count;
    if (flag != 0) blacklisted.insert(address);
  }
  list_changed();
}

bool is_blacklisted_peer(const char* addr) {
  if (addr == nullptr || blacklistedIps.empty()) return false;
  if (parsed.built_generation != list_generation || parsed.built_size != blacklistedIps.size()) {
    parsed.keys.clear();
    for (const std::string& listed : blacklistedIps)
      parsed.keys.insert(address_key(listed.c_str()));
    parsed.built_generation = list_generation;
    parsed.built_size = blacklistedIps.size();
  }
  return parsed.keys.count(address_key(addr)) != 0;
}
