// Host configuration for the tunnels: IP forwarding, the policy routing table that sends each
// local target's traffic for its destination into the TUN device, and, in Lockdown mode, the
// packet-filter rules that admit only the configured pairs. Every change is one host tool run as
// an argument vector through exec_command, in a fixed order: the accept rules of all pairs are
// appended before any drop rule, and the logging rules come last, so the drops never shadow an
// accept.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "console/gateway_config.h"
#include "console/out.h"
#include "tunnel/host_commands.h"
#include "tunnel/host_config.h"
#include "tunnel/host_exec.h"

namespace {

constexpr const char* kRouteTable = "custom_table";

// The seventeen accept rules of one pair. L: local target, D: destination, P: other gateway,
// M: this machine's address in P's family, G: the default router in L's family.
enum class Operand { L, D, P, M, G };
struct AcceptRule {
  const char* format;  // two %s, filled in order
  Operand first;
  Operand second;
};
constexpr AcceptRule kAcceptRules[] = {
    {"-A FORWARD -s %s -d %s -j ACCEPT", Operand::L, Operand::D},
    {"-A INPUT -s %s -d %s -j ACCEPT", Operand::L, Operand::D},
    {"-A OUTPUT -s %s -d %s -j ACCEPT", Operand::L, Operand::D},
    {"-A INPUT -s %s -d %s -j ACCEPT", Operand::L, Operand::M},
    {"-A OUTPUT -s %s -d %s -j ACCEPT", Operand::L, Operand::M},
    {"-A INPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::D},
    {"-A FORWARD -d %s -s %s -j ACCEPT", Operand::L, Operand::D},
    {"-A OUTPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::D},
    {"-A INPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::P},
    {"-A FORWARD -d %s -s %s -j ACCEPT", Operand::L, Operand::P},
    {"-A OUTPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::P},
    {"-A INPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::M},
    {"-A OUTPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::M},
    {"-A FORWARD -d %s -s %s -j ACCEPT", Operand::L, Operand::M},
    {"-A INPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::G},
    {"-A OUTPUT -d %s -s %s -j ACCEPT", Operand::L, Operand::G},
    {"-A FORWARD -d %s -s %s -j ACCEPT", Operand::L, Operand::G},
};
static_assert(std::size(kAcceptRules) == 17);

constexpr const char* kDropRules[] = {"-A INPUT -s %s -j DROP", "-A FORWARD -d %s -j DROP",
                                      "-A OUTPUT -d %s -j DROP"};

// Fills the %s markers of `format` in order with the given texts.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && value != values.end()) {
      out.append(*value++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

struct PairAddresses {
  std::string_view local, dest, proxy, machine, router;
  std::string_view operator[](Operand o) const {
    switch (o) {
      case Operand::L: return local;
      case Operand::D: return dest;
      case Operand::P: return proxy;
      case Operand::M: return machine;
      case Operand::G: return router;
    }
    return {};
  }
};

void run_to_console(std::vector<std::string> argv) { exec_command(argv, true, nullptr); }
void run_dropped(std::vector<std::string> argv) { exec_command(argv, false, nullptr); }

// "ip rule add from L to D table custom_table" and "ip route add D dev X table custom_table";
// IPv6 rules and routes live in their own family and need `ip -6`.
void add_policy_route(const GatewayConfig& c, const char* dev) {
  std::vector<std::string> rule{"ip"};
  if (is_ipv6(c.LOCAL_IP)) rule.emplace_back("-6");
  rule.insert(rule.end(), {"rule", "add", "from", c.LOCAL_IP, "to", c.DEST_IP, "table", kRouteTable});
  run_to_console(std::move(rule));

  std::vector<std::string> route{"ip"};
  if (is_ipv6(c.DEST_IP)) route.emplace_back("-6");
  route.insert(route.end(), {"route", "add", c.DEST_IP, "dev", dev, "table", kRouteTable});
  run_to_console(std::move(route));
}

void add_accept_rules(const GatewayConfig& c, const std::string& machine4, const std::string& machine6,
                      const std::string& router4, const std::string& router6) {
  const bool proxy6 = is_ipv6(c.PROXY_IP);
  const bool local6 = is_ipv6(c.LOCAL_IP);
  PairAddresses a{c.LOCAL_IP, c.DEST_IP, c.PROXY_IP, proxy6 ? machine6 : machine4, local6 ? router6 : router4};
  int number = 0;
  for (const AcceptRule& r : kAcceptRules) {
    ++number;
    // A rule with an empty address would be malformed ("-d  -s L"): the tool would refuse it, or
    // worse, read the next option as the address. Say once why it is missing and go on.
    if (a[r.first].empty() || a[r.second].empty()) {
      if (r.second == Operand::M)
        con_printf("Rule %d for %s skipped: this machine has no IPv%d address on the default interface.\n",
                   number, c.LOCAL_IP, proxy6 ? 6 : 4);
      else
        con_printf("Rule %d for %s skipped: no IPv%d default router.\n", number, c.LOCAL_IP, local6 ? 6 : 4);
      continue;
    }
    check_and_add_iptables_rule(fill(r.format, {a[r.first], a[r.second]}));
  }
}

std::vector<std::string> log_rule(const char* chain, const char* prefix) {
  // The prefix holds a space and stays one argument.
  return {"iptables", "-A", chain, "-m", "limit", "--limit", "1/m", "-j", "LOG", "--log-prefix", prefix,
          "--log-level", "4"};
}

}  // namespace

bool is_ipv6(const char* address) { return address != nullptr && std::strchr(address, ':') != nullptr; }

void get_default_gateways(std::string& ipv4, std::string& ipv6) {
  std::string out;
  exec_command({"ip", "route"}, false, &out);
  ipv4 = parse_default_via(out, false);
  out.clear();
  exec_command({"ip", "-6", "route"}, false, &out);
  ipv6 = parse_default_via(out, true);
}

std::optional<std::string> get_default_interface() {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(proc_net_route_path, "re"), &std::fclose);
  if (!f) {
    err_perror("Error opening /proc/net/route");
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, got);

  std::string_view rest(text);
  bool header = true;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = line.substr(0, tab);
    std::string_view destination = line.substr(tab + 1);
    destination = destination.substr(0, destination.find('\t'));
    if (destination == "00000000") return std::string(name);
  }
  return std::nullopt;
}

void get_machine_addressesIP4and6(const char* interface, std::string& ipv4, std::string& ipv6) {
  ipv4.clear();
  ipv6.clear();
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    err_perror("getifaddrs");
    return;
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, &::freeifaddrs);
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr || std::strcmp(ifa->ifa_name, interface) != 0)
      continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = ::getnameinfo(ifa->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      con_printf(family == AF_INET ? "getnameinfo() failed for IPv4: %s\n" : "getnameinfo() failed for IPv6: %s\n",
                 ::gai_strerror(rc));
      continue;
    }
    (family == AF_INET ? ipv4 : ipv6) = host;
    return;
  }
}

void check_and_add_iptables_rule(const std::string& rule) {
  std::vector<std::string> args = split_on_spaces(rule);
  if (args.empty()) return;
  // iptables refuses IPv6 addresses; a rule that names one belongs to ip6tables.
  const char* tool = rule.find(':') != std::string::npos ? "ip6tables" : "iptables";
  std::vector<std::string> check{tool};
  check.insert(check.end(), args.begin(), args.end());
  for (std::size_t i = 1; i < check.size(); ++i) {
    if (check[i] == "-A") {
      check[i] = "-C";
      break;
    }
  }
  // The probe's complaint about a missing rule is expected; keep it off the console.
  std::string probe_output;
  if (exec_command(check, false, &probe_output) == 0) return;
  std::vector<std::string> add{tool};
  add.insert(add.end(), args.begin(), args.end());
  exec_command(add, true, nullptr);
}

void set_routes_for_tun(const char* dev) {
  run_dropped({"sysctl", "-w", "net.ipv4.ip_forward=1"});
  run_dropped({"sysctl", "-w", "net.ipv6.conf.all.forwarding=1"});

  std::string router4, router6;
  get_default_gateways(router4, router6);
  if (router4.empty() && router6.empty()) {
    con_puts("Error: Could not find the original gateways.");
    return;
  }

  std::optional<std::string> iface = get_default_interface();
  if (iface)
    con_printf("Default interface: %s\n", iface->c_str());
  else
    con_puts("No default interface found.");

  std::string machine4, machine6;
  if (iface) get_machine_addressesIP4and6(iface->c_str(), machine4, machine6);
  if (machine4.empty() && machine6.empty())
    con_puts("No IP addresses found for the interface.");
  else
    con_printf("Using the following IP4: %s and or IP6: %s addresses for this machine.\n", machine4.c_str(),
               machine6.c_str());

  if (state == 0 || state == 2) {
    con_puts("Starting pf rules...");
    rewrite_rt_tables(rt_tables_path);
    for (std::size_t i = 0; i < gatewayCount; ++i) {
      const GatewayConfig& c = gatewayConfigs[i];
      add_policy_route(c, dev);
      if (state == 2) add_accept_rules(c, machine4, machine6, router4, router6);
    }
    if (state == 2) {
      for (std::size_t i = 0; i < gatewayCount; ++i)
        for (const char* drop : kDropRules) check_and_add_iptables_rule(fill(drop, {gatewayConfigs[i].LOCAL_IP}));
    }
  }

  run_dropped(log_rule("INPUT", "Vek INBOUND: "));
  run_dropped(log_rule("OUTPUT", "Vek OUTBOUND: "));
  run_dropped(log_rule("FORWARD", "Vek FORWARD: "));
  if (iface) run_dropped({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", *iface, "-j", "MASQUERADE"});
}
