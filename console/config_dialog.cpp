// The interactive configuration dialog and the removal of a tunnel from the list.
#include <cstdio>
#include <cstring>
#include <list>

#include "console/gateway_config.h"
#include "console/out.h"
#include "console/stdin_io.h"
#include "guard/audit.h"

namespace {

// Reads an address line until isValidIP accepts it.
void ask_address(const char* prompt, char* field) {
  con_puts(prompt);
  char line[256];
  for (;;) {
    if (read_line_trimmed(line, sizeof line) == LineResult::EndOfInput) exit_on_end_of_input();
    if (isValidIP(line)) break;
    con_puts("Invalid IP address. Please enter again:");
  }
  std::snprintf(field, 46, "%s", line);
}

int ask_port() {
  con_puts("Enter port:");
  for (;;) {
    int port = 0;
    bool has_number = false;
    if (read_number_line(&port, &has_number) == LineResult::EndOfInput) exit_on_end_of_input();
    con_write("\n", 1);  // the line feed clear_stdin prints after discarding the rest of the line
    if (has_number && port >= 1 && port <= 65535) return port;
    con_puts("Invalid port number. Please enter a number between 1 and 65535:");
  }
}

bool ask_server_role() {
  con_puts("Do you want to run the gateway in server mode? (yes/no):");
  char answer[10];
  for (;;) {
    if (read_line_trimmed(answer, sizeof answer) == LineResult::EndOfInput) exit_on_end_of_input();
    if (std::strcmp(answer, "yes") == 0) return true;
    if (std::strcmp(answer, "no") == 0) return false;
    con_puts("Invalid choice. Please enter 'yes' or 'no'.");
  }
}

// The store of a new tunnel: the least used of 0-9, the lowest index on a tie.
int choose_store() {
  std::size_t used[10] = {};
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    int db = gatewayConfigs[i].DB;
    if (db >= 0 && db <= 9) ++used[db];
  }
  int best = 0;
  for (int k = 1; k < 10; ++k)
    if (used[k] < used[best]) best = k;
  return best;
}

bool is_duplicate(const GatewayConfig& rec) {
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    const GatewayConfig& c = gatewayConfigs[i];
    if (std::strcmp(c.LOCAL_IP, rec.LOCAL_IP) == 0 && std::strcmp(c.DEST_IP, rec.DEST_IP) == 0) {
      con_puts("Misconfiguration Error: Duplicate local target IP and destination IP pair (Both the local target IP and destination IP cannot be the same as in an existing configuration).");
      return true;
    }
    if (std::strcmp(c.PROXY_IP, rec.PROXY_IP) == 0 && c.LAN1_PORT == rec.LAN1_PORT) {
      con_puts("Misconfiguration Error: Duplicate other Vek Gateway IP and Port pair (Both the other Vek Gateway IP and Port cannot be the same as in an existing configuration).");
      return true;
    }
  }
  return false;
}

// A removed record whose timers were initialised lives on until libuv has closed all three.
struct RetiredRecord {
  std::unique_ptr<GatewayConfig> record;
  int open_timers = 0;
};
std::list<RetiredRecord> retired_records;

void on_retired_timer_closed(uv_handle_t* handle) {
  auto* retired = static_cast<RetiredRecord*>(handle->data);
  if (--retired->open_timers > 0) return;
  retired_records.remove_if([retired](const RetiredRecord& r) { return &r == retired; });
}

void release_record(std::unique_ptr<GatewayConfig> rec) {
  if (!rec->timers_ready) return;  // no handle was ever made from it: freed right here
  retired_records.push_back(RetiredRecord{std::move(rec), 3});
  RetiredRecord& r = retired_records.back();
  uv_timer_t* timers[] = {&r.record->rekey_timer, &r.record->layer1_reset_timer, &r.record->layer2_reset_timer};
  for (uv_timer_t* t : timers) {
    uv_timer_stop(t);
    t->data = &r;
    uv_close(reinterpret_cast<uv_handle_t*>(t), on_retired_timer_closed);
  }
}

}  // namespace

void configure_gateway() {
  GatewayConfig rec;
  set_stdin_blocking();
  ask_address("Enter local target IP:", rec.LOCAL_IP);
  ask_address("Enter destination IP:", rec.DEST_IP);
  ask_address("Enter the other Vek Gateway IP:", rec.PROXY_IP);
  rec.LAN1_PORT = ask_port();
  if (is_duplicate(rec)) {
    con_puts("Exiting configuration setup.");
    set_stdin_nonblocking();
    return;
  }
  rec.IS_SERVER = ask_server_role();
  rec.DB = choose_store();
  add_gateway_config(rec);
  std::string incoming = std::string(rec.DEST_IP) + "_" + rec.LOCAL_IP + "_Incoming_Data";
  std::string outgoing = std::string(rec.LOCAL_IP) + "_" + rec.DEST_IP + "_Outgoing_Data";
  checkAndCreateFile(incoming.c_str());
  checkAndCreateFile(outgoing.c_str());
  write_configuration("./config.txt", gatewayConfigs, gatewayCount);
  con_puts("Configuration saved.");
  set_stdin_nonblocking();
}

void remove_gateway_config(ConfigList& configs, std::size_t* count, std::size_t index) {
  if (index >= *count) {
    con_puts("Invalid index. No gateway configuration was removed.");
    return;
  }
  const GatewayConfig& rec = configs[index];
  if (rec.started || rec.link || rec.listener) {
    // Its link, listener and queued work still refer to it: it can only go once it is stopped.
    con_puts("This tunnel is running. Stop the gateway (option 8) before removing it. No gateway configuration was removed.");
    return;
  }
  release_record(configs.take(index));
  --*count;
  con_printf("Gateway configuration at index %zu has been removed.\n", index);
}
