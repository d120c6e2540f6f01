#pragma once
// Authentication-failure counts and the blacklist.
//
// Every place that rejects a frame or message as not authentic, not decodable or not in step
// reports the address it holds responsible through handle_block. The tenth failure lists the
// address; the link layer then refuses connections and data from it. A completed key reset takes
// the address off the list again (removeFromBlacklist).
//
// blacklist.txt (working directory), one line per counted address, in no defined order:
//   <address text> <count> <1 if listed else 0>\n
// It is loaded once at start-up and rewritten whole whenever an address enters or leaves the
// list; counts below the threshold reach the file only with such a rewrite.
//
// Addresses are counted and stored as the texts the callers pass, byte for byte, so the compressed
// and the full form of one IPv6 address are two entries. Only is_blacklisted_peer compares by
// value.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

// Failure count per address text. Entries are created on the first count or reset and never
// removed. Changed only under ip_attempts_mutex, by handle_block, removeFromBlacklist and
// loadBlacklist (start-up, before the loop runs).
extern std::unordered_map<std::string, int32_t> ipAttempts;
// Listed address texts. Changed only under blacklist_mutex, by the same three functions.
extern std::unordered_set<std::string> blacklistedIps;
extern std::mutex ip_attempts_mutex;  // around each increment or reset of an ipAttempts entry
extern std::mutex blacklist_mutex;    // around each insertion into or removal from blacklistedIps
extern std::mutex save_blackl_mutex;  // around the whole rewrite of blacklist.txt
// The three are never nested.

constexpr int32_t kBlacklistThreshold = 10;

// Counts one failed event against an address; lists it on the tenth.
void handle_block(const std::string& address);
// Resets an address to count 0 and takes it off the list (after a successful key reset).
void removeFromBlacklist(const std::string& address);
// Rewrites blacklist.txt from the two containers.
void saveBlacklist(const std::unordered_map<std::string, int32_t>& attempts,
                   const std::unordered_set<std::string>& blacklisted);
// Fills the two containers from blacklist.txt; a missing file leaves them unchanged and a
// malformed line ends the reading.
void loadBlacklist(std::unordered_map<std::string, int32_t>& attempts,
                   std::unordered_set<std::string>& blacklisted);

// Whether a connection's peer address (as the socket reports it) is listed. Addresses are
// compared by value: a peer reports IPv6 in compressed form while operators configure the full
// form of eight groups, and an IPv4-mapped IPv6 peer is the IPv4 address it carries. A text that
// is no address compares as text.
bool is_blacklisted_peer(const char* addr);
