#pragma once
// Helpers of the host configuration: reading the host's routing state and the small text
// transformations that replace shell pipelines (route parsing, the rt_tables edit, rule splitting).
#include <optional>
#include <string>
#include <vector>

// The policy routing table is registered by name in this file; ip resolves "custom_table" here.
inline constexpr const char* kRtTablesPath = "/etc/iproute2/rt_tables";
inline constexpr const char* kProcNetRoutePath = "/proc/net/route";
// The files actually used; tests point them at files of their own.
extern const char* rt_tables_path;
extern const char* proc_net_route_path;

// The router of the first line of `ip route` (or `ip -6 route`) output that starts with "default"
// and contains "via X", where X is the longest run of digits and dots (IPv4) or of hex digits and
// colons (IPv6) after "via ". Empty when no line qualifies.
std::string parse_default_via(const std::string& route_output, bool ipv6);

// Splits a rule text at spaces into arguments; runs of spaces give no empty arguments.
std::vector<std::string> split_on_spaces(const std::string& text);

// Rewrites the rt_tables file at `path` so that it holds exactly one "100 custom_table" line, at
// its end, and every other line unchanged. The new contents are written to a temporary file in the
// same directory and renamed over the old one, so a crash never leaves a truncated table file; the
// file keeps its permission bits (0644 when it did not exist). On failure prints one line and
// returns false; the old file is then untouched.
bool rewrite_rt_tables(const char* path);

// Fills the IPv4 and IPv6 default routers from `ip route` and `ip -6 route` (each empty when none).
void get_default_gateways(std::string& ipv4, std::string& ipv6);
// The interface of the IPv4 default route, from the kernel's route table; none when there is none.
std::optional<std::string> get_default_interface();
// The first numeric address of `interface`, in the order the system lists them: either the IPv4 or
// the IPv6 result is filled, the other stays empty.
void get_machine_addressesIP4and6(const char* interface, std::string& ipv4, std::string& ipv6);
// Adds a packet-filter rule ("-A CHAIN ...") unless an identical one exists: `-C` probes, `-A`
// appends. Rules holding an IPv6 address go to ip6tables.
void check_and_add_iptables_rule(const std::string& rule);
