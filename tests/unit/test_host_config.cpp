// Host configuration: the exact sequence of host commands for Lax and Lockdown (recorded through
// the exec hook, no real ip/iptables run), route parsing, the rt_tables rewrite on a temp file,
// and the command runner itself on harmless tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/gateway_config.h"
#include "tunnel/host_commands.h"
#include "tunnel/host_config.h"
#include "tunnel/host_exec.h"

namespace fs = std::filesystem;

namespace {

// One recorded command: "c" output to the console, "o" output captured, "-" output dropped, then
// the arguments; an argument holding a space is shown in single quotes.
std::string show(const std::vector<std::string>& argv, bool console, const std::string* captured) {
  // The console flag wins over a capture target. A null target without the console flag means the
  // output is dropped.
  std::string s = console ? "c" : (captured ? "o" : "-");
  for (const std::string& a : argv) s += a.find(' ') == std::string::npos ? " " + a : " '" + a + "'";
  return s;
}

struct Host {
  std::vector<std::string> calls;
  std::string route4 = "default via 192.0.2.1 dev eth0 \n192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.2 \n";
  std::string route6 =
      "fd00::/64 dev eth0 proto kernel metric 256 pref medium\n"
      "default via fe80::1 dev eth0 proto ra metric 1024 expires 1797sec hoplimit 64 pref medium\n";
  int check_status = 1;  // what `iptables -C` answers: 1 = no such rule
};
// The hook is a plain function pointer with no context, so the fake host's state is a global.
Host host;

// Every call is logged in order. Captured output is cleared first, and only the two route listings
// fill it. Any call whose second argument is "-C" returns check_status, and every other call
// returns 0.
int record(const std::vector<std::string>& argv, bool console, std::string* captured) {
  host.calls.push_back(show(argv, console, captured));
  if (captured) captured->clear();
  if (argv == std::vector<std::string>{"ip", "route"} && captured) *captured = host.route4;
  if (argv == std::vector<std::string>{"ip", "-6", "route"} && captured) *captured = host.route6;
  if (argv.size() > 1 && argv[1] == "-C") return host.check_status;
  return 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record starts from zeroed(), so flags such as started are false and the unused fields are
// empty.
GatewayConfig pair(const char* proxy, const char* local, const char* dest) {
  GatewayConfig c = GatewayConfig::zeroed();
  std::strcpy(c.PROXY_IP, proxy);
  std::strcpy(c.LOCAL_IP, local);
  std::strcpy(c.DEST_IP, dest);
  return c;
}

// The rt_tables file as tests start it. After a successful run it must hold exactly this text plus
// "100 custom_table\n".
constexpr const char* kRtTablesBefore = "#\n# reserved values\n#\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n";
// These addresses are written in full, eight four-digit groups, and must appear exactly like this
// in the expected commands.
constexpr const char* kL6 = "fd00:0000:0000:0001:0000:0000:0000:0002";
constexpr const char* kD6 = "fd00:0000:0000:0002:0000:0000:0000:0002";
constexpr const char* kP6 = "fd00:0000:0000:0020:0000:0000:0000:0002";

// Each test redirects the command runner to record() and points the rt_tables and route paths at
// temporary files. It also saves the global mode and list and restores all of them afterwards.
class HostConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    host = Host{};
    exec_command_hook = &record;
    // The test name in the directory keeps the tests' files apart.
    dir_ = fs::temp_directory_path() / ("vek_host_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    rt_tables_ = (dir_ / "rt_tables").string();
    route_ = (dir_ / "route").string();
    std::ofstream(rt_tables_) << kRtTablesBefore;
    // The kernel's table format: the IPv4 default route leaves through the loopback interface,
    // whose addresses every host has.
    std::ofstream(route_) << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                          << "lo\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                          << "lo\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    // The path globals point into the fixture's member strings, which stay alive until TearDown
    // puts the defaults back.
    rt_tables_path = rt_tables_.c_str();
    proc_net_route_path = route_.c_str();
    saved_state_ = state;
    gatewayConfigs.clear();
    gatewayCount = 0;
    // The real addresses of the loopback interface are read here. The route file names lo as the
    // default interface, and the expected commands and output embed these values.
    get_machine_addressesIP4and6("lo", machine4_, machine6_);
  }
  void TearDown() override {
    exec_command_hook = nullptr;
    rt_tables_path = kRtTablesPath;
    proc_net_route_path = kProcNetRoutePath;
    state = saved_state_;
    gatewayConfigs.clear();
    gatewayCount = 0;
    fs::remove_all(dir_);
  }
  // push_back reports success as a bool, and the count is kept in step by hand because the list
  // does not maintain it.
  void add(const GatewayConfig& c) {
    ASSERT_TRUE(gatewayConfigs.push_back(c));
    ++gatewayCount;
  }
  // Standard output is captured because the function prints its progress and skip messages there.
  std::string run(const char* dev) {
    ::testing::internal::CaptureStdout();
    set_routes_for_tun(dev);
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
  std::string rt_tables_, route_;
  std::string machine4_, machine6_;
  int saved_state_ = 0;
};

// These first four calls come in every mode, even when no default router is found. The forwarding
// switches drop their output, and the route listings are captured for parsing.
const std::vector<std::string> kPrologue = {
    "- sysctl -w net.ipv4.ip_forward=1", "- sysctl -w net.ipv6.conf.all.forwarding=1", "o ip route", "o ip -6 route"};
// These calls close every successful run. Masquerading goes out lo, the interface the route file
// names as the default.
const std::vector<std::string> kLogging = {
    "- iptables -A INPUT -m limit --limit 1/m -j LOG --log-prefix 'Vek INBOUND: ' --log-level 4",
    "- iptables -A OUTPUT -m limit --limit 1/m -j LOG --log-prefix 'Vek OUTBOUND: ' --log-level 4",
    "- iptables -A FORWARD -m limit --limit 1/m -j LOG --log-prefix 'Vek FORWARD: ' --log-level 4",
    "- iptables -t nat -A POSTROUTING -o lo -j MASQUERADE"};

void append(std::vector<std::string>& to, const std::vector<std::string>& from) { to.insert(to.end(), from.begin(), from.end()); }

// In Lax mode (state 0) each pair gets a policy rule and a route, using "ip -6" for an IPv6 pair.
// There is no iptables probe or append before the logging rules, and the rt_tables entry is added
// once.
TEST_F(HostConfig, LaxInstallsPolicyRoutesPerFamilyAndNoFilterRules) {
  // The expected output line needs at least one loopback address.
  ASSERT_FALSE(machine4_.empty() && machine6_.empty()) << "the loopback interface has no address";
  state = 0;
  add(pair("10.20.0.2", "10.10.1.2", "10.10.2.2"));
  add(pair(kP6, kL6, kD6));
  const std::string out = run("tun7");

  std::vector<std::string> expect = kPrologue;
  append(expect, {"c ip rule add from 10.10.1.2 to 10.10.2.2 table custom_table",
                  "c ip route add 10.10.2.2 dev tun7 table custom_table",
                  std::string("c ip -6 rule add from ") + kL6 + " to " + kD6 + " table custom_table",
                  std::string("c ip -6 route add ") + kD6 + " dev tun7 table custom_table"});
  append(expect, kLogging);
  EXPECT_EQ(host.calls, expect);
  EXPECT_EQ(out, "Default interface: lo\nUsing the following IP4: " + machine4_ + " and or IP6: " + machine6_ +
                     " addresses for this machine.\nStarting pf rules...\n");
  EXPECT_EQ(read_file(rt_tables_), std::string(kRtTablesBefore) + "100 custom_table\n");
}

// The seventeen accept rules of a pair, as the host sees them: L local, D destination, P other
// gateway, M this machine, G default router.
const char* const kAccept[17][3] = {
    {"FORWARD -s", "L", "-d D"}, {"INPUT -s", "L", "-d D"},   {"OUTPUT -s", "L", "-d D"},  {"INPUT -s", "L", "-d M"},
    {"OUTPUT -s", "L", "-d M"},  {"INPUT -d", "L", "-s D"},   {"FORWARD -d", "L", "-s D"}, {"OUTPUT -d", "L", "-s D"},
    {"INPUT -d", "L", "-s P"},   {"FORWARD -d", "L", "-s P"}, {"OUTPUT -d", "L", "-s P"},  {"INPUT -d", "L", "-s M"},
    {"OUTPUT -d", "L", "-s M"},  {"FORWARD -d", "L", "-s M"}, {"INPUT -d", "L", "-s G"},   {"OUTPUT -d", "L", "-s G"},
    {"FORWARD -d", "L", "-s G"}};

std::string accept_rule(int i, const std::string& L, const std::string& other) {
  std::string second = kAccept[i][2];
  return std::string(kAccept[i][0]) + " " + L + " " + second.substr(0, 3) + other + " -j ACCEPT";
}

// In Lockdown mode (state 2) each pair gets its rule and route followed by its 17 accept rules.
// Each accept rule is a captured -C probe and then, since the probe answers 1, a console -A. The
// three drop rules per pair come only after every pair's accept rules, so no accept lands behind a
// drop.
TEST_F(HostConfig, LockdownChecksThenAppendsAcceptRulesBeforeAnyDrop) {
  ASSERT_FALSE(machine4_.empty()) << "the loopback interface has no IPv4 address";
  state = 2;
  const GatewayConfig pairs[] = {pair("10.20.0.2", "10.10.1.2", "10.10.2.2"), pair("10.20.0.3", "10.10.1.5", "10.10.3.7")};
  for (const GatewayConfig& p : pairs) add(p);
  run("tun0");

  std::vector<std::string> expect = kPrologue;
  for (const GatewayConfig& p : pairs) {
    expect.push_back(std::string("c ip rule add from ") + p.LOCAL_IP + " to " + p.DEST_IP + " table custom_table");
    expect.push_back(std::string("c ip route add ") + p.DEST_IP + " dev tun0 table custom_table");
    for (int i = 0; i < 17; ++i) {
      // The fourth character of "-d D" or "-s P" is the letter that stands for the address.
      const char which = kAccept[i][2][3];
      // G is the router from route4.
      const std::string other = which == 'D' ? p.DEST_IP : which == 'P' ? p.PROXY_IP : which == 'M' ? machine4_ : "192.0.2.1";
      const std::string rule = accept_rule(i, p.LOCAL_IP, other);
      expect.push_back("o iptables -C " + rule);
      expect.push_back("c iptables -A " + rule);
    }
  }
  for (const GatewayConfig& p : pairs) {
    for (const std::string& drop : {std::string("INPUT -s "), std::string("FORWARD -d "), std::string("OUTPUT -d ")}) {
      expect.push_back("o iptables -C " + drop + p.LOCAL_IP + " -j DROP");
      expect.push_back("c iptables -A " + drop + p.LOCAL_IP + " -j DROP");
    }
  }
  append(expect, kLogging);
  EXPECT_EQ(host.calls, expect);

  // The update of a running gateway: every rule already exists, so nothing is appended twice.
  host.calls.clear();
  // Status 0 tells every probe that its rule is already present. Each rule is still probed, giving
  // 2 pairs × (17 + 3) = 40 probes.
  host.check_status = 0;
  run("tun0");
  int checks = 0;
  for (const std::string& c : host.calls) {
    EXPECT_NE(c.rfind("c iptables", 0), 0u) << c;
    checks += c.rfind("o iptables -C", 0) == 0;
  }
  EXPECT_EQ(checks, 2 * (17 + 3));
  // rt_tables still holds one entry after the second run.
  EXPECT_EQ(read_file(rt_tables_), std::string(kRtTablesBefore) + "100 custom_table\n");
}

// With no IPv6 address on lo, the rules naming M (table rows 3, 4, 11, 12 and 13, reported as
// rules 4, 5, 12, 13 and 14) are skipped. With no IPv6 router, the G rows 14 to 16 (rules 15 to
// 17) are skipped too. The rest go to ip6tables.
TEST_F(HostConfig, LockdownIpv6PairUsesIp6tablesAndSkipsRulesWithoutAnAddress) {
  ASSERT_FALSE(machine4_.empty()) << "the loopback interface has no IPv4 address";
  ASSERT_TRUE(machine6_.empty()) << "the loopback interface lists IPv6 first";
  state = 2;
  add(pair(kP6, kL6, kD6));
  host.route6.clear();  // no IPv6 default router: rules 15 to 17 have no G
  const std::string out = run("tun0");

  std::vector<std::string> appended;
  for (const std::string& c : host.calls) {
    // This keeps only the console appends of iptables and ip6tables. Probes start with "o", and
    // "ip rule" and "ip route" lines contain no "tables".
    if (c.rfind("c ip", 0) == 0 && c.find("tables") != std::string::npos) appended.push_back(c);
  }
  std::vector<std::string> expect;
  for (int i : {0, 1, 2, 5, 6, 7, 8, 9, 10}) {
    const char which = kAccept[i][2][3];
    expect.push_back("c ip6tables -A " + accept_rule(i, kL6, which == 'D' ? kD6 : kP6));
  }
  for (const char* drop : {"INPUT -s ", "FORWARD -d ", "OUTPUT -d "})
    expect.push_back(std::string("c ip6tables -A ") + drop + kL6 + " -j DROP");
  EXPECT_EQ(appended, expect);
  for (int rule : {4, 5, 12, 13, 14})
    EXPECT_NE(out.find("Rule " + std::to_string(rule) + " for " + kL6 +
                       " skipped: this machine has no IPv6 address on the default interface.\n"),
              std::string::npos)
        << out;
  for (int rule : {15, 16, 17})
    EXPECT_NE(out.find("Rule " + std::to_string(rule) + " for " + kL6 + " skipped: no IPv6 default router.\n"),
              std::string::npos)
        << out;
}

// The router for the G rules follows the local target's family, so an IPv4 other gateway still
// gets fe80::1 through ip6tables.
TEST_F(HostConfig, Ipv6LocalTargetTakesTheIpv6RouterWhateverTheOtherGatewaysFamily) {
  state = 2;
  add(pair("10.20.0.2", kL6, kD6));
  run("tun0");
  for (const char* chain : {"INPUT", "OUTPUT", "FORWARD"})
    EXPECT_NE(std::find(host.calls.begin(), host.calls.end(),
                        std::string("c ip6tables -A ") + chain + " -d " + kL6 + " -s fe80::1 -j ACCEPT"),
              host.calls.end())
        << chain;
}

// Neither listing has a default line with a router, since "default dev ppp0" has no "via". Both
// modes stop after the prologue, print one error and leave rt_tables as it was.
TEST_F(HostConfig, NoDefaultRouterChangesNothing) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    state = mode;
    host.calls.clear();
    host.route4 = "192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.2\ndefault dev ppp0 scope link\n";
    host.route6 = "fd00::/64 dev eth0 proto kernel metric 256 pref medium\n";
    add(pair("10.20.0.2", "10.10.1.2", "10.10.2.2"));
    EXPECT_EQ(run("tun0"), "Error: Could not find the original gateways.\n");
    EXPECT_EQ(host.calls, kPrologue);
    EXPECT_EQ(read_file(rt_tables_), kRtTablesBefore);
  }
}

// Only a line that begins with "default" and has "via" counts, and the first such line wins. A
// leading space, an address of the other family, or a router given only on a nexthop line gives an
// empty result.
TEST(DefaultRoute, FirstDefaultLineWithARouterGivesIt) {
  struct Case {
    const char* output;
    bool ipv6;
    const char* router;
  };
  const Case cases[] = {
      {"default via 192.0.2.1 dev eth0 \n192.0.2.0/24 dev eth0 scope link\n", false, "192.0.2.1"},
      {"10.0.0.0/8 via 10.1.1.1 dev eth0\ndefault dev ppp0 scope link\ndefault via 10.2.2.2 dev eth1 metric 5\n", false,
       "10.2.2.2"},
      {"default via 10.0.0.1 dev a\ndefault via 10.0.0.2 dev b\n", false, "10.0.0.1"},
      {" default via 10.0.0.1 dev a\n", false, ""},
      {"", false, ""},
      {"default via fe80::1 dev eth0 proto ra metric 1024 pref medium", true, "fe80::1"},
      {"default via FD00:0:0:20::1 dev eth0\n", true, "FD00:0:0:20::1"},
      {"default via fe80::1 dev eth0\n", false, ""},
      {"default proto ra metric 1024\n\tnexthop via fe80::1 dev eth0 weight 1\n", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_default_via(c.output, c.ipv6), c.router) << c.output;
}

// Every line that mentions the entry is removed, even a comment, and one entry is appended at the
// end. A last line without a newline gets one, and a second run changes nothing. The existing mode
// is kept, while a new file gets 0644. A missing directory gives false, one line on stderr, and no
// leftover file, so dir still holds only rt_tables.
TEST(RtTables, RewriteLeavesExactlyOneEntryAndKeepsEverythingElse) {
  const fs::path dir = fs::temp_directory_path() / ("vek_rt_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "rt_tables").string();

  std::ofstream(path) << "255\tlocal\n100 custom_table\n254\tmain\n# 100 custom_table was here\n100 custom_table\n253\tdefault";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rewrite_rt_tables(path.c_str()));
  EXPECT_TRUE(rewrite_rt_tables(path.c_str()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(path), "255\tlocal\n254\tmain\n253\tdefault\n100 custom_table\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A missing file is created holding just the entry.
  fs::remove(path);
  EXPECT_TRUE(rewrite_rt_tables(path.c_str()));
  EXPECT_EQ(read_file(path), "100 custom_table\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A directory that does not exist: one line, nothing written, no temp file left anywhere.
  const std::string nowhere = (dir / "missing" / "rt_tables").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rewrite_rt_tables(nowhere.c_str()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot update " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// The wlan0 row is the first with Destination 00000000 and a nonzero Gateway, so it wins over the
// later eth0 row. A table with no such row, or a missing file, gives nullopt.
TEST(DefaultInterface, ReadsTheKernelTable) {
  const fs::path file = fs::temp_directory_path() / ("vek_route_" + std::to_string(::getpid()));
  std::ofstream(file) << "Iface\tDestination\tGateway\n"
                      << "eth1\t0000000A\t00000000\n"
                      << "wlan0\t00000000\t0101A8C0\n"
                      << "eth0\t00000000\t010200C0\n";
  proc_net_route_path = file.c_str();
  EXPECT_EQ(get_default_interface(), std::optional<std::string>("wlan0"));
  std::ofstream(file, std::ios::trunc) << "Iface\tDestination\tGateway\neth1\t0000000A\t00000000\n";
  EXPECT_EQ(get_default_interface(), std::nullopt);
  fs::remove(file);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get_default_interface(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error opening /proc/net/route: No such file or directory\n");
  proc_net_route_path = kProcNetRoutePath;
}

// The "-A" rule becomes a captured "-C" probe, and the append follows only when the probe returns
// nonzero, including -1. An address containing ':' selects ip6tables.
TEST(CheckAndAdd, ProbesFirstAndPicksTheToolByAddressFamily) {
  exec_command_hook = &record;
  struct Case {
    const char* rule;
    int check_status;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"-A FORWARD -s 10.0.0.1 -d 10.0.0.2 -j ACCEPT", 1,
       {"o iptables -C FORWARD -s 10.0.0.1 -d 10.0.0.2 -j ACCEPT", "c iptables -A FORWARD -s 10.0.0.1 -d 10.0.0.2 -j ACCEPT"}},
      {"-A INPUT -s 10.0.0.1 -j DROP", 0, {"o iptables -C INPUT -s 10.0.0.1 -j DROP"}},
      {"-A OUTPUT -d fd00::1 -j DROP", 1, {"o ip6tables -C OUTPUT -d fd00::1 -j DROP", "c ip6tables -A OUTPUT -d fd00::1 -j DROP"}},
      {"-A OUTPUT -d fd00::1 -j DROP", -1, {"o ip6tables -C OUTPUT -d fd00::1 -j DROP", "c ip6tables -A OUTPUT -d fd00::1 -j DROP"}},
  };
  for (const Case& c : cases) {
    host = Host{};
    host.check_status = c.check_status;
    check_and_add_iptables_rule(c.rule);
    EXPECT_EQ(host.calls, c.calls) << c.rule;
  }
  exec_command_hook = nullptr;
}

// The runner itself, on harmless tools only.
TEST(ExecCommand, RunsArgumentVectorsWithoutAShell) {
  // The real runner must be in place, which requires earlier tests to have reset the hook.
  ASSERT_EQ(exec_command_hook, nullptr);
  // The "stale" starting value shows that captured output replaces the string instead of being
  // appended to it.
  std::string got = "stale";
  // Each argument reaches printf unchanged: no shell expands ';', $HOME or '*'.
  EXPECT_EQ(exec_command({"printf", "[%s]", "a b; echo $HOME *"}, false, &got), 0);
  EXPECT_EQ(got, "[a b; echo $HOME *]");

  // Captured output takes both stdout and stderr, and the exit status 3 is returned.
  EXPECT_EQ(exec_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, false, &got), 3);
  EXPECT_EQ(got, "out\nerr\n");

  // Dropped output never reaches the console; console output does.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exec_command({"echo", "dropped"}, false, nullptr), 0);
  EXPECT_EQ(exec_command({"echo", "shown"}, true, nullptr), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown\n");

  // Large output does not dead-lock on a full pipe.
  EXPECT_EQ(exec_command({"head", "-c", "1000000", "/dev/zero"}, false, &got), 0);
  EXPECT_EQ(got.size(), 1000000u);

  // A child killed by signal 9 is reported as 128 + 9 = 137.
  EXPECT_EQ(exec_command({"sh", "-c", "kill -9 $$"}, false, nullptr), 128 + 9);

  ::testing::internal::CaptureStderr();
  // A tool that cannot be started returns -1 and prints one line naming the error.
  EXPECT_EQ(exec_command({"vek-no-such-tool-here"}, false, nullptr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "popen failed: No such file or directory\n");
}

}  // namespace
