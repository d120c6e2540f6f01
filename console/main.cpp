// Program entry: banner, database key, stores, operation mode, configurations, blacklist, menu,
// then the event loop. Everything before the loop is synchronous console dialogue.
#include "console/main.h"

#include <sodium.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/banner.h"
#include "console/edition.h"
#include "console/gateway_config.h"
#include "console/keyfile.h"
#include "console/menu.h"
#include "console/out.h"
#include "console/stdin_io.h"
#include "guard/blacklist.h"
#include "store/db.h"
#include "tunnel/host_config.h"
#include "tunnel/status.h"

namespace {

void open_and_prepare_stores(const char* key) {
  // Opens all eleven stores with the same key; a failed open is caught by the handle checks below.
  for (int k = 0; k <= 10; ++k) {
    std::string name = "kestrune_gateway_db" + std::to_string(k);
    open_encrypted_db(*store_slot(k), name.c_str(), key);
  }
  // Stores 0 through 9 are prepared alike; a missing handle ends start-up with status 1.
  for (int k = 0; k <= 9; ++k) {
    sqlite3* db = store_handle(k);
    if (!db) {
      con_printf("Failed to open database %d.\n", k);
      std::exit(1);
    }
    enable_wal_mode(db);
    set_busy_timeout(db);
    create_ratc_table(db);
    create_ratc_layer1_table(db);
    create_ratc_layer2_table(db);
    create_rsa_keys_storage_table(db);
  }
  // The admin database, db10, gets only the admin table.
  if (!db10) {
    con_puts("Failed to open admin database.");
    std::exit(1);
  }
  enable_wal_mode(db10);
  set_busy_timeout(db10);
  create_admin_storage_table(db10);
}

void ask_operation_mode() {
  for (;;) {
    con_puts("Specify operation mode:");
    con_puts("1. Lockdown");
    con_puts("2. Lax");
    int choice = 0;
    bool has_number = false;
    if (read_number_line(&choice, &has_number) == LineResult::EndOfInput) exit_on_end_of_input();
    // Lockdown sets state to 2 and Lax sets it to 0; anything else asks again.
    if (has_number && choice == 1) {
      state = 2;
      return;
    }
    if (has_number && choice == 2) {
      state = 0;
      return;
    }
    con_puts("Invalid choice. Please choose 1 or 2.");
  }
}

void exit_on_duplicates() {
  // Every ordered pair is checked, so each duplicate is seen twice; the first one found ends the
  // program with status 0.
  for (std::size_t i = 0; i < gatewayCount; ++i) {
    for (std::size_t j = 0; j < gatewayCount; ++j) {
      if (i == j) continue;
      const GatewayConfig& a = gatewayConfigs[i];
      const GatewayConfig& b = gatewayConfigs[j];
      const char* message = nullptr;
      // Example: if config.txt defines only index 2, records 0 and 1 are zeroed with equal empty
      // addresses, and start-up stops here.
      if (std::strcmp(a.LOCAL_IP, b.LOCAL_IP) == 0 && std::strcmp(a.DEST_IP, b.DEST_IP) == 0) {
        message = "Misconfiguration Error: Duplicate local target IP and destination IP pair (Both the local target IP and destination IP cannot be the same as in an existing configuration).";
      } else if (std::strcmp(a.PROXY_IP, b.PROXY_IP) == 0 && a.LAN1_PORT == b.LAN1_PORT) {
        message = "Misconfiguration Error: Duplicate other Vek Gateway IP and Port pair (Both the other Vek Gateway IP and Port cannot be the same as in an existing configuration).";
      }
      if (message) {
        con_puts(message);
        con_puts("Exiting. Please adjust config.txt file.");
        std::exit(0);
      }
    }
  }
}

}  // namespace

int vek_main() {
  startup();
  // libsodium must be ready before the key dialogue hashes or wipes anything.
  if (sodium_init() < 0) return 1;
  detach_stdin_from_stdout();
  set_stdin_blocking();

  char key[kKeyBufferSize] = {};
  obtain_database_key(key);

  clearLastLine();
  con_puts("Loading...");
  open_and_prepare_stores(key);
  clearLastLine();
  con_puts(current_edition() == Edition::Minter ? "Minter version." : "Receptor version.");
  // The key is needed only to open the stores, so it is wiped right after.
  sodium_memzero(key, sizeof key);

  ask_operation_mode();
  // Configurations are read only after the key is accepted, and checked before the menu starts.
  read_configuration("./config.txt");
  exit_on_duplicates();
  loadBlacklist(ipAttempts, blacklistedIps);
  print_menu(true);

  uv_loop_t* loop = uv_default_loop();
  static uv_poll_t stdin_poll;
  // Watches descriptor 0 for readability; on failure the error is reported and the loop still runs
  // without a console.
  int rc = uv_poll_init(loop, &stdin_poll, 0);
  if (rc == 0) rc = uv_poll_start(&stdin_poll, UV_READABLE, on_stdin_input);
  if (rc != 0) err_printf("Console input cannot be watched: %s\n", uv_strerror(rc));
  status_start(loop);
  // Runs until no active handles remain; vek_main returns 0 only then.
  uv_run(loop, UV_RUN_DEFAULT);
  return 0;
}
