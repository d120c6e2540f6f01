// blacklist.txt as start-up loads it. What is loaded must survive a save and a load unchanged, and
// every listed address text must be found listed when a peer reports that very text.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "fuzz/target_env.h"
#include "fuzz/targets.h"
#include "guard/blacklist.h"

void fuzz_blacklist(const uint8_t* data, std::size_t size) {
  fuzz_workdir();
  write_file("blacklist.txt", data, size);
  std::unordered_map<std::string, int32_t> attempts;
  std::unordered_set<std::string> listed;
  loadBlacklist(attempts, listed);
  for (const std::string& address : listed)
    fuzz_require(attempts.count(address) != 0, "every listed address has a count");

  saveBlacklist(attempts, listed);
  std::unordered_map<std::string, int32_t> attempts_again;
  std::unordered_set<std::string> listed_again;
  loadBlacklist(attempts_again, listed_again);
  fuzz_require(attempts_again == attempts && listed_again == listed, "a saved blacklist loads back unchanged");

  ipAttempts.clear();
  blacklistedIps.clear();
  loadBlacklist(ipAttempts, blacklistedIps);
  for (const std::string& address : blacklistedIps)
    fuzz_require(is_blacklisted_peer(address.c_str()), "a listed address text is found listed");
  is_blacklisted_peer("127.0.0.1");
  is_blacklisted_peer("::ffff:10.0.0.1");
  ipAttempts.clear();
  blacklistedIps.clear();
}
