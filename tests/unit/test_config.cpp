// The configuration list and config.txt: reading, writing, addresses, the store choice, removal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/gateway_config.h"
#include "test_util.h"

namespace {

// Each test runs inside its own temporary directory, so the relative path "./config.txt" resolves
// there. The global list gatewayConfigs and its separate counter gatewayCount are shared by every
// function under test, so both are emptied before and after each test.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps two runs of the test binary from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("vek-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    // This must happen before any read or write, because write() and read() both use a path
    // relative to the working directory.
    std::filesystem::current_path(dir_);
    gatewayConfigs.clear();
    gatewayCount = 0;
  }
  void TearDown() override {
    gatewayConfigs.clear();
    gatewayCount = 0;
    // The old working directory is restored before the directory is deleted, so the process is not
    // left inside it.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before read() opens it.
  void write(const std::string& text) { std::ofstream("config.txt") << text; }
  // Reads config.txt and returns what was reported on standard error.
  std::string read() {
    // Output on descriptor 2 is collected only while cap is alive, so the parser's reports must be
    // made inside this scope.
    CapturedOutput cap(2);
    read_configuration("./config.txt");
    return cap.text();
  }
  std::filesystem::path dir_, old_;
};

TEST(IsValidIP, TheTwoTextForms) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"10.0.0.5", true},      {"999.1.1.1", true},           {"1.2.3.4", true},
      {"fe80:0:0:0:0:0:0:1", true}, {"::::::1:", true},       {"fd00:0020:0000:0000:0000:0000:0000:0002", true},
      {"FD00:0:0:0:0:0:0:A", true}, {"::1", false},            {"10.0.0.", false},
      {"10.0.0", false},       {"1.2.3.4.5", false},          {"1234.1.1.1", false},
      {"", false},             {"10.0.0.5;true", false},      {"10.0.0.5 ", false},
      {"fe80:0:0:0:0:0:0:0:1", false}, {"fe80:00000:0:0:0:0:0:1", false}, {"g::::::1", false},
      {"a.b.c.d", false},      {"../../etc/passwd", false},
  };
  // Streaming c.text names the input that failed.
  for (const Case& c : cases) EXPECT_EQ(isValidIP(c.text), c.valid) << c.text;
}

// The two records differ in the destination (one IPv6), the role and the store, so a field swapped
// between records or lost on the way would show.
TEST_F(ConfigFile, WriteThenReadGivesTheSameRecords) {
  GatewayConfig a;
  std::snprintf(a.LOCAL_IP, 46, "10.10.1.2");
  std::snprintf(a.DEST_IP, 46, "10.10.2.2");
  std::snprintf(a.PROXY_IP, 46, "10.20.0.2");
  a.LAN1_PORT = 7000;
  a.IS_SERVER = true;
  a.DB = 3;
  GatewayConfig b = a;
  std::snprintf(b.DEST_IP, 46, "fd00:2:0:0:0:0:0:2");
  b.IS_SERVER = false;
  b.DB = 9;
  add_gateway_config(a);
  add_gateway_config(b);
  write_configuration("./config.txt", gatewayConfigs, gatewayCount);
  // The list is emptied so that everything compared afterwards comes from the file alone.
  gatewayConfigs.clear();
  gatewayCount = 0;
  // An empty report means no line of the written file was flagged as malformed.
  EXPECT_EQ(read(), "");
  ASSERT_EQ(gatewayCount, 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const GatewayConfig& want = i == 0 ? a : b;
    const GatewayConfig& got = gatewayConfigs[i];
    EXPECT_STREQ(got.LOCAL_IP, want.LOCAL_IP);
    EXPECT_STREQ(got.DEST_IP, want.DEST_IP);
    EXPECT_STREQ(got.PROXY_IP, want.PROXY_IP);
    EXPECT_EQ(got.LAN1_PORT, want.LAN1_PORT);
    EXPECT_EQ(got.IS_SERVER, want.IS_SERVER);
    EXPECT_EQ(got.DB, want.DB);
    EXPECT_FALSE(got.healthy);  // a record read from the file starts all-zero
  }
}

TEST_F(ConfigFile, MalformedLinesAreReportedAndSkipped) {
  struct Case {
    const char* file;
    const char* reported;
    std::size_t count;
  } cases[] = {
      {"LOCAL_IP_0=10.0.0.5\n", "Malformed line: LOCAL_IP_0=10.0.0.5\n", 0},
      {"\n", "Malformed line: \n", 0},
      {"LOCAL_IP_0 =\n", "Malformed line: LOCAL_IP_0 =\n", 0},
      {"LOCAL_IP_x = 10.0.0.5\n", "Non-numeric index: x", 0},
      {"LOCAL_IP_-1 = 10.0.0.5\n", "Index out of range: -1", 0},
      {"LOCAL_IP_2147483648 = 10.0.0.5\n", "Index out of range: 2147483648", 0},
      {"LOCALIP = 10.0.0.5\n", "Malformed key: LOCALIP", 0},
      {"LOCAL_IP_ = 10.0.0.5\n", "Malformed key: LOCAL_IP_", 0},
      {"LOCAL_IP_0 = 10.0.0.5;true\n", "Malformed line: LOCAL_IP_0 = 10.0.0.5;true\n", 1},
      {"FOO_2 = bar\n", "", 3},
  };
  for (const Case& c : cases) {
    // The list is global, so without this reset each case would see the records of the one before.
    gatewayConfigs.clear();
    gatewayCount = 0;
    write(c.file);
    EXPECT_EQ(read(), c.reported) << c.file;
    EXPECT_EQ(gatewayCount, c.count) << c.file;
    // Every case here that creates a record reaches it only through a refused value or an unknown
    // name, so LOCAL_IP must stay empty.
    if (gatewayCount > 0) {
      EXPECT_STREQ(gatewayConfigs[0].LOCAL_IP, "") << c.file;
    }
  }
}

// The indexes 0, 1 and 3 are set in no order and index 2 is never named. A non-numeric port gives
// 0 without any report.
TEST_F(ConfigFile, SparseIndexesAndValues) {
  write("DB_3 = 2\nIS_SERVER_0 = Yes\nIS_SERVER_1 = yes\nLAN1_PORT_1 = abc\n");
  EXPECT_EQ(read(), "");
  // The count is the highest index plus one: DB_3 gives 3 + 1 = 4.
  ASSERT_EQ(gatewayCount, 4u);
  EXPECT_EQ(gatewayConfigs[3].DB, 2);
  EXPECT_STREQ(gatewayConfigs[3].LOCAL_IP, "");
  EXPECT_FALSE(gatewayConfigs[0].IS_SERVER);  // only the exact text "yes" selects the server role
  EXPECT_TRUE(gatewayConfigs[1].IS_SERVER);
  EXPECT_EQ(gatewayConfigs[1].LAN1_PORT, 0);
  // Record 2 is never named, so it keeps the all-zero start.
  EXPECT_EQ(gatewayConfigs[2].DB, 0);
}

// Records never move when the list grows or shrinks. Pointers taken at three records stay valid
// after growth to 200, and removing index 0 re-indexes the remaining records without moving them.
TEST_F(ConfigFile, RecordsKeepTheirAddressesWhenTheListGrowsOrShrinks) {
  for (int i = 0; i < 3; ++i) {
    GatewayConfig c;
    std::snprintf(c.LOCAL_IP, 46, "10.0.0.%d", i);
    add_gateway_config(c);
  }
  GatewayConfig* second = &gatewayConfigs[1];
  GatewayConfig* third = &gatewayConfigs[2];
  // This adds 197 records, for 200 in all.
  for (int i = 3; i < 200; ++i) add_gateway_config(GatewayConfig());
  EXPECT_EQ(&gatewayConfigs[1], second);
  {
    CapturedOutput cap(1);
    // The confirmation goes to standard output (descriptor 1).
    remove_gateway_config(gatewayConfigs, &gatewayCount, 0);
    EXPECT_EQ(cap.text(), "Gateway configuration at index 0 has been removed.\n");
  }
  EXPECT_EQ(&gatewayConfigs[0], second);
  EXPECT_EQ(&gatewayConfigs[1], third);
  EXPECT_STREQ(gatewayConfigs[0].LOCAL_IP, "10.0.0.1");
  // 200 - 1 = 199.
  EXPECT_EQ(gatewayCount, 199u);
  CapturedOutput cap(1);
  // Index 199 equals the count, one past the last record, so nothing is removed.
  remove_gateway_config(gatewayConfigs, &gatewayCount, 199);
  EXPECT_EQ(cap.text(), "Invalid index. No gateway configuration was removed.\n");
}

// A record marked as started stays in the list. The count is still 1 afterwards.
TEST_F(ConfigFile, ARunningTunnelIsNotRemoved) {
  GatewayConfig c;
  c.started = true;
  add_gateway_config(c);
  CapturedOutput cap(1);
  remove_gateway_config(gatewayConfigs, &gatewayCount, 0);
  // Only the closing sentence of the message is checked.
  EXPECT_NE(cap.text().find("No gateway configuration was removed."), std::string::npos);
  EXPECT_EQ(gatewayCount, 1u);
}

// An empty list returns false. With records it returns true and prints each one, ending in a blank
// line. DB is not printed, and the bool is printed as 1.
TEST_F(ConfigFile, DisplayListsEveryRecordButTheStore) {
  EXPECT_FALSE(display_gateway_configs(gatewayConfigs, 0));
  GatewayConfig c;
  std::snprintf(c.PROXY_IP, 46, "10.20.0.2");
  std::snprintf(c.LOCAL_IP, 46, "10.10.1.2");
  std::snprintf(c.DEST_IP, 46, "10.10.2.2");
  c.LAN1_PORT = 7000;
  c.IS_SERVER = true;
  c.DB = 4;
  add_gateway_config(c);
  CapturedOutput cap(1);
  EXPECT_TRUE(display_gateway_configs(gatewayConfigs, gatewayCount));
  EXPECT_EQ(cap.text(),
            "Gateway Configurations:\nIndex: 0\nOther Vek Gateway IP: 10.20.0.2\nLocal target IP: 10.10.1.2\n"
            "Destination IP: 10.10.2.2\nPort: 7000\nIs Server: 1\n\n");
}

}  // namespace
