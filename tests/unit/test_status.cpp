// status.json: the rendered text parsed back as JSON, string escaping, the field set (and with it
// the promise that no key material is written), the atomic rewrite and its coalescing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console/gateway_config.h"
#include "guard/blacklist.h"
#include "link/gateway.h"
#include "tunnel/host_config.h"
#include "tunnel/queues.h"
#include "tunnel/status.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// A small strict JSON reader: enough to prove the file parses and to look values up.
struct Json {
  // Checks status.json end to end. render_status turns a StatusView, a list of tunnel records and
  // a blacklist into JSON text; json_string escapes strings; write_status_file replaces the file
  // through a temporary file and a rename. The live path of status_changed, the status_note_*
  // calls and status_write_now renders the global gateway state. A small strict reader (Reader
  // producing Json values with one cursor over the text) parses every rendered text, so a broken
  // escape or separator fails the test. Comparing against the exact key sets kTopFields and
  // kTunnelFields rules out any extra field.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  // Set only for Bool values.
  bool b = false;
  std::string text;  // number text or string value
  // Elements of an Array, in order.
  std::vector<Json> items;
  // Object members in text order. A vector keeps duplicates, and lookups see the first one.
  std::vector<std::pair<std::string, Json>> members;

  // Linear search for the first member with the key. A missing key throws, so looking up an absent
  // field fails the test instead of reading a default.
  const Json& operator[](const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return m.second;
    throw std::runtime_error("no member " + key);
  }
  // Reads the number text with std::stoll. On a non-Number the text is empty and stoll throws
  // std::invalid_argument.
  long long num() const { return std::stoll(text); }
};

// Recursive-descent reader over one text. p_ is the only cursor, and each method leaves it just
// past what it consumed.
class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  // Only white space may follow the value; "{} x" fails with the offset of x.
  Json document() {
    Json v = value();
    ws();
    if (p_ != s_.size()) fail("text after the document");
    return v;
  }

 private:
  // The message ends with the cursor offset, for example "expected : at 12".
  [[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + " at " + std::to_string(p_)); }
  // Skips space, tab, carriage return and line feed.
  void ws() {
    while (p_ < s_.size() && std::strchr(" \t\r\n", s_[p_])) ++p_;
  }
  // Consumes word only when the text at the cursor matches all of it. On a mismatch the cursor
  // stays put.
  bool eat(const char* word) {
    const std::size_t n = std::strlen(word);
    if (s_.compare(p_, n, word) != 0) return false;
    p_ += n;
    return true;
  }
  Json value() {
    ws();
    Json v;
    // An empty or all-white-space text fails here.
    if (p_ >= s_.size()) fail("end of text");
    // The first character is read before eat can move the cursor. The later checks use it only
    // after null, true and false failed to match.
    const char c = s_[p_];
    if (eat("null")) return v;
    if (eat("true") || eat("false")) {
      v.kind = Json::Bool;
      // Both literals end in "e", but only "true" has "u" before it ("false" has "s"), which tells
      // them apart once eat has moved past either.
      v.b = s_[p_ - 1] == 'e' && s_[p_ - 2] == 'u';
      return v;
    }
    if (c == '"') {
      v.kind = Json::String;
      v.text = string();
      return v;
    }
    // Only an optional minus and digits are taken. A fraction or exponent ends the number, and the
    // leftover character then fails as text after the document or as a missing separator.
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = Json::Number;
      const std::size_t start = p_;
      if (s_[p_] == '-') ++p_;
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      v.text = s_.substr(start, p_ - start);
      return v;
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++p_;
      ws();
      // An empty array returns before any element is read.
      if (eat("]")) return v;
      // The comma operator skips white space before each check for ",". The loop stops at the
      // first element not followed by a comma, and what follows must then be "]".
      do v.items.push_back(value()); while (ws(), eat(","));
      if (!eat("]")) fail("expected ]");
      return v;
    }
    if (c == '{') {
      v.kind = Json::Object;
      ++p_;
      ws();
      if (eat("}")) return v;
      do {
        // Each member is a string key, a colon and a value, and keys accept the same escapes as
        // string values.
        ws();
        std::string key = string();
        ws();
        if (!eat(":")) fail("expected :");
        v.members.emplace_back(key, value());
      } while (ws(), eat(","));
      if (!eat("}")) fail("expected }");
      return v;
    }
    // fail never returns, so no return statement follows it.
    fail("unexpected character");
  }
  std::string string() {
    if (!eat("\"")) fail("expected a string");
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      unsigned char c = static_cast<unsigned char>(s_[p_++]);
      // Raw bytes below 0x20 and from 0x7f up are refused, so a successful parse proves
      // json_string escaped every one of them.
      if (c < 0x20 || c >= 0x7f) fail("raw control or non-ASCII byte in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // The byte after a backslash selects the escape, and any unlisted byte is a bad escape.
      const char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': out += static_cast<char>(std::stoi(s_.substr(p_, 4), nullptr, 16)); p_ += 4; break;
        default: fail("bad escape");
      }
    }
    if (!eat("\"")) fail("unterminated string");
    return out;
  }
  // s_ is a reference, so the text must outlive the Reader. parse ensures this by using the Reader
  // within one full expression.
  const std::string& s_;
  std::size_t p_ = 0;
};

Json parse(const std::string& text) { return Reader(text).document(); }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A missing file gives empty text.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies the addresses into the record with strcpy; the fields not set here keep their defaults.
GatewayConfig record(const char* local, const char* dest, const char* proxy, int port, bool server) {
  GatewayConfig c;
  std::strcpy(c.LOCAL_IP, local);
  std::strcpy(c.DEST_IP, dest);
  std::strcpy(c.PROXY_IP, proxy);
  c.LAN1_PORT = port;
  c.IS_SERVER = server;
  return c;
}

// The exact top-level and per-tunnel key sets. Because tests compare them with names(), adding a
// field to the output fails these tests.
const std::set<std::string> kTopFields = {"edition", "pid", "running", "mode", "tunnels", "blacklisted"};
const std::set<std::string> kTunnelFields = {
    "index", "local_ip", "dest_ip", "proxy_ip", "port", "role", "started", "link", "healthy", "waiting",
    "layer1_request_pending", "layer2_request_pending", "layer1_reply_busy", "layer2_reply_busy", "last_sent_ms",
    "last_verified_ms", "messages_sent", "bytes_sent", "messages_received", "bytes_received", "messages_refused",
    "last_layer1_reset_ms", "last_layer2_reset_ms"};

// Collects member names into a set so the whole set can be compared at once.
std::set<std::string> names(const Json& object) {
  std::set<std::string> out;
  for (const auto& m : object.members) out.insert(m.first);
  return out;
}

TEST(StatusJson, TwoTunnelsRenderAndParseBack) {
  ConfigList list;
  // grow_to(2) makes room for two records before they are assigned by index.
  ASSERT_TRUE(list.grow_to(2));
  list[0] = record("10.10.1.2", "10.10.2.2", "10.20.0.2", 7000, false);
  // The IPv6 address is fully written out and is expected back exactly as given.
  list[1] = record("fd00:0001:0000:0000:0000:0000:0000:0002", "fd00:0002:0000:0000:0000:0000:0000:0002",
                   "10.20.0.3", 7001, true);
  // Only the address of this zeroed handle is used, to mark tunnel 0 as linked.
  uv_tcp_t fake_link{};
  GatewayConfig& up = list[0];
  up.link = &fake_link;
  up.started = true;
  up.layer1_request_pending = true;
  up.stats.messages_sent = 5;
  up.stats.bytes_sent = 420;
  up.stats.messages_received = 4;
  up.stats.bytes_received = 336;
  up.stats.messages_refused = 1;
  up.stats.last_sent_ms = 1000;
  up.stats.last_verified_ms = 2500;
  up.stats.last_layer2_reset_ms = 7;
  list[1].waiting = true;
  list[1].layer2_reply_busy = true;

  // The fields are edition, running, mode, pid and a base time in ms. Mode 2 renders as
  // "Lockdown".
  const StatusView view{Edition::Minter, true, 2, 4242, 1700000000000};
  // The third argument is the number of tunnels to render, and the last is the blacklist.
  const Json doc = parse(render_status(view, list, 2, {"10.9.9.9", "fd00::1"}));
  EXPECT_EQ(names(doc), kTopFields);
  EXPECT_EQ(doc["edition"].text, "Minter");
  EXPECT_EQ(doc["pid"].num(), 4242);
  EXPECT_TRUE(doc["running"].b);
  EXPECT_EQ(doc["mode"].text, "Lockdown");
  ASSERT_EQ(doc["blacklisted"].items.size(), 2u);
  EXPECT_EQ(doc["blacklisted"].items[1].text, "fd00::1");
  const auto& t = doc["tunnels"].items;
  ASSERT_EQ(t.size(), 2u);
  for (const Json& one : t) EXPECT_EQ(names(one), kTunnelFields);

  EXPECT_EQ(t[0]["index"].num(), 0);
  EXPECT_EQ(t[0]["local_ip"].text, "10.10.1.2");
  EXPECT_EQ(t[0]["proxy_ip"].text, "10.20.0.2");
  EXPECT_EQ(t[0]["port"].num(), 7000);
  EXPECT_EQ(t[0]["role"].text, "client");
  EXPECT_TRUE(t[0]["link"].b);
  EXPECT_TRUE(t[0]["healthy"].b);
  EXPECT_TRUE(t[0]["layer1_request_pending"].b);
  EXPECT_FALSE(t[0]["layer2_request_pending"].b);
  EXPECT_EQ(t[0]["messages_sent"].num(), 5);
  EXPECT_EQ(t[0]["bytes_sent"].num(), 420);
  EXPECT_EQ(t[0]["messages_received"].num(), 4);
  EXPECT_EQ(t[0]["bytes_received"].num(), 336);
  EXPECT_EQ(t[0]["messages_refused"].num(), 1);
  // Timestamps are offsets from the view's base time: 1700000000000 + 1000 = 1700000001000.
  EXPECT_EQ(t[0]["last_sent_ms"].num(), 1700000001000);
  EXPECT_EQ(t[0]["last_verified_ms"].num(), 1700000002500);
  // A timestamp that was never set renders as null rather than as the base time.
  EXPECT_EQ(t[0]["last_layer1_reset_ms"].kind, Json::Null);
  EXPECT_EQ(t[0]["last_layer2_reset_ms"].num(), 1700000000007);

  EXPECT_EQ(t[1]["index"].num(), 1);
  EXPECT_EQ(t[1]["dest_ip"].text, "fd00:0002:0000:0000:0000:0000:0000:0002");
  EXPECT_EQ(t[1]["role"].text, "server");
  // Tunnel 1 has no link pointer, so link is false.
  EXPECT_FALSE(t[1]["link"].b);
  EXPECT_TRUE(t[1]["waiting"].b);
  EXPECT_TRUE(t[1]["layer2_reply_busy"].b);
  EXPECT_EQ(t[1]["last_sent_ms"].kind, Json::Null);
  EXPECT_EQ(t[1]["messages_sent"].num(), 0);

  // Stopped, Lax, Receptor, nothing configured.
  const Json empty = parse(render_status(StatusView{Edition::Receptor, false, 0, 1, 0}, list, 0, {}));
  EXPECT_EQ(empty["edition"].text, "Receptor");
  EXPECT_FALSE(empty["running"].b);
  EXPECT_EQ(empty["mode"].text, "Lax");
  EXPECT_TRUE(empty["tunnels"].items.empty());
  EXPECT_TRUE(empty["blacklisted"].items.empty());
}

TEST(StatusJson, StringsAreEscapedIntoAsciiJson) {
  struct Case {
    std::string in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "\"10.0.0.1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\rcr", "\"line\\nfeed\\ttab\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f\xff", "\"\\u0001\\u001f\\u007f\\u00ff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The exact escaped text is checked first, and parsing it back must then give the original
    // bytes.
    EXPECT_EQ(json_string(c.in), c.out);
    const Json v = parse(json_string(c.in));
    EXPECT_EQ(v.text, c.in);
  }
  // A blacklisted text that is no address still leaves the whole document valid.
  ConfigList list;
  EXPECT_NO_THROW(parse(render_status(StatusView{Edition::Receptor, true, 0, 1, 0}, list, 0, {"x\"y\n"})));
}

class StatusFile : public ::testing::Test {
 protected:
  TempWorkDir work_{"vek-status"};
};

TEST_F(StatusFile, RewriteIsAtomicWorldReadableAndKeepsTheOldFileOnFailure) {
  // With umask 077 a newly created file would get 0600. The later check for 0644 shows that
  // write_status_file sets the mode itself.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_status_file("{\"a\": 1}\n", "status.json", "status.json.tmp"));
  // The second write replaces the first through the temporary file.
  ASSERT_TRUE(write_status_file("{\"a\": 2}\n", "status.json", "status.json.tmp"));
  ::umask(old_mask);
  EXPECT_EQ(read_all("status.json"), "{\"a\": 2}\n");
  EXPECT_FALSE(fs::exists("status.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat("status.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The temporary file cannot be made: the old file stays whole.
  EXPECT_FALSE(write_status_file("{\"a\": 3}\n", "status.json", "missing-dir/status.json.tmp"));
  // The rename fails (a directory stands in the way): the temporary file is cleaned up.
  fs::create_directory("blocked");
  // The child entry makes "blocked" a non-empty directory, which a file cannot be renamed over.
  fs::create_directory("blocked/x");
  EXPECT_FALSE(write_status_file("{}\n", "blocked", "status.json.tmp"));
  EXPECT_FALSE(fs::exists("status.json.tmp"));
  // Neither failure touched the file from the second write.
  EXPECT_EQ(read_all("status.json"), "{\"a\": 2}\n");
}

// The live state: counters bumped through the notes reach the file; the file is rewritten only
// when its text would change or a change was signalled; cached states and layer1Key never appear.
TEST_F(StatusFile, LiveStateIsWrittenWhenItChangesAndHoldsNoKeyMaterial) {
  // These globals are shared with the live writer. The test sets them up itself and clears them at
  // the end.
  gatewayConfigs.clear();
  gatewayCount = 0;
  GatewayConfig c = record("10.10.1.2", "10.10.2.2", "10.20.0.2", 7000, false);
  // The caches below are written at index 3, the same value as DB.
  c.DB = 3;
  ASSERT_TRUE(gatewayConfigs.push_back(c));
  gatewayCount = 1;
  // Distinctive markers make any copy of the key or of the cached states easy to find in the file
  // text.
  const std::string key_marker = "LAYER1KEYMATERIAL-0123456789abcd";
  const std::string state_marker = "CACHEDSTATEMARKER";
  layer1Key = key_marker;
  // The send and receive caches get entries keyed by the address pair in each direction, each
  // value starting with the marker.
  cache_write(mbs[3], std::string(c.LOCAL_IP) + c.DEST_IP, state_marker + "send");
  cache_write(mbr[3], std::string(c.DEST_IP) + c.LOCAL_IP, state_marker + "recv");
  {
    // blacklistedIps is shared, so it is changed only under blacklist_mutex.
    std::lock_guard<std::mutex> lock(blacklist_mutex);
    blacklistedIps.insert("10.66.0.1");
  }
  gateway_running = true;
  // State 2 shows up as mode "Lockdown".
  state = 2;

  // status_changed marks a change, and status_write_now then writes the file.
  status_changed();
  status_write_now();
  Json doc = parse(read_all(kStatusFile));
  EXPECT_EQ(doc["tunnels"].items[0]["messages_sent"].num(), 0);
  EXPECT_EQ(doc["blacklisted"].items.at(0).text, "10.66.0.1");
  EXPECT_EQ(doc["mode"].text, "Lockdown");
  EXPECT_EQ(doc["pid"].num(), static_cast<long long>(::getpid()));

  // Nothing changed: no rewrite (the removed file stays away). A signalled change rewrites it.
  fs::remove(kStatusFile);
  // The writer compares against what it last rendered, not against the disk, so a deleted file is
  // not noticed without a change.
  status_write_now();
  EXPECT_FALSE(fs::exists(kStatusFile));
  status_changed();
  status_write_now();
  EXPECT_TRUE(fs::exists(kStatusFile));

  // Counters changed: rewritten without a signal.
  fs::remove(kStatusFile);
  // Refreshes the loop's cached time before the notes stamp their times.
  uv_update_time(uv_default_loop());
  // Two sends of 84 and 100 bytes give 2 messages and 184 bytes.
  status_note_sent(gatewayConfigs[0], 84);
  status_note_sent(gatewayConfigs[0], 100);
  status_note_verified(gatewayConfigs[0]);
  status_note_received(gatewayConfigs[0], 60);
  status_note_refused(gatewayConfigs[0]);
  // Only the layer 1 reset is noted, so the layer 2 reset stays null.
  status_note_layer1_reset(gatewayConfigs[0]);
  // No status_changed here: the changed counters alone alter the rendered text and cause the
  // rewrite.
  status_write_now();
  const std::string text = read_all(kStatusFile);
  doc = parse(text);
  const Json& t = doc["tunnels"].items[0];
  EXPECT_EQ(t["messages_sent"].num(), 2);
  EXPECT_EQ(t["bytes_sent"].num(), 184);
  EXPECT_EQ(t["messages_received"].num(), 1);
  EXPECT_EQ(t["bytes_received"].num(), 60);
  EXPECT_EQ(t["messages_refused"].num(), 1);
  EXPECT_EQ(t["last_layer2_reset_ms"].kind, Json::Null);
  ASSERT_EQ(t["last_sent_ms"].kind, Json::Number);
  ASSERT_EQ(t["last_layer1_reset_ms"].kind, Json::Number);
  // No loop time update happens between the send and verify notes, so both carry the same time.
  EXPECT_EQ(t["last_sent_ms"].num(), t["last_verified_ms"].num());

  EXPECT_EQ(text.find(key_marker), std::string::npos);
  EXPECT_EQ(text.find(state_marker), std::string::npos);
  // This also rules out any field name or value containing "key".
  EXPECT_EQ(text.find("key"), std::string::npos) << "no field may name a key";
  EXPECT_EQ(names(doc), kTopFields);
  EXPECT_EQ(names(t), kTunnelFields);

  // The globals are reset so later tests see no gateway.
  gateway_running = false;
  layer1Key.clear();
  gatewayConfigs.clear();
  gatewayCount = 0;
}

}  // namespace
