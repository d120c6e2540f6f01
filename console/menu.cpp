/*
 * Drives the console menu as a state machine fed one line at a time from the event loop.
 * on_stdin_input reads a line and handles "back" in any state. Otherwise it hands the line to
 * on_state_input, which treats it as a menu option in Menu or any unlisted state, or as the answer
 * the current state awaits. Options that need more input print a prompt, clear allow_print so
 * notices stay off it, and set the next state; back_to_menu and the finishing branches restore
 * both. sindex carries the chosen index from CodeIndex to CodeText.
 */
#include "console/menu.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/pairing.h"
#include "console/console_state.h"
#include "console/edition.h"
#include "console/gateway_config.h"
#include "console/out.h"
#include "console/stdin_io.h"
#include "keys/requests.h"
#include "link/gateway.h"
#include "store/db.h"

int32_t current_state = Menu;
uint64_t sindex = 0;

// The two forms differ only in option 4's label.
void print_menu(bool first_form) {
  con_puts(first_form
               ? "Choose an option: \n1. Enter code\n2. Generate code\n3. Start Gateway\n4. Configure \n5. Re-Key an IP pair \n6. Remove a connection \n7. Test connection \n8. Exit "
               : "Choose an option: \n1. Enter code\n2. Generate code\n3. Start Gateway\n4. Configure IP list \n5. Re-Key an IP pair \n6. Remove a connection \n7. Test connection \n8. Exit ");
}

namespace {

void back_to_menu() {
  con_write("\n", 1);
  print_menu(true);
  // Restores notices and the Menu state after a dialogue that changed them.
  allow_print = true;
  current_state = Menu;
}

// An index is an unsigned decimal number at the start of the line; no number reads as 0.
uint64_t parse_index(const char* line) { return std::strtoull(line, nullptr, 10); }

bool no_tunnels_listed() {
  // Lists the records as a side effect when there are any.
  if (display_gateway_configs(gatewayConfigs, gatewayCount)) return false;
  con_puts("No Gateway configurations. Enter 4 to configure.");
  return true;
}

// Options that pick a tunnel of a running gateway (5 re-key, 7 test).
void ask_index_if_running(const char* prompt, MenuState next) {
  // The list is shown before the running check, so it prints even when the gateway is stopped.
  if (no_tunnels_listed()) return;
  if (!gateway_running) {
    con_puts("Gateway not running. Start the Gateway by entering 3.");
    return;
  }
  allow_print = false;
  con_puts(prompt);
  current_state = next;
}

[[noreturn]] void close_program() {
  con_puts("Closing program...");
  release_ports();
  // Ends with status 1 after release_ports and closing stores 0 to 9.
  close_stores(0, 9);
  con_puts("Program closed.");
  std::exit(1);
}

void on_menu_option(const char* line) {
  int option = 0;
  // A line with no leading number becomes option 0 and takes the default branch.
  if (std::sscanf(line, "%d", &option) != 1) option = 0;
  switch (option) {
    case 1:
      if (no_tunnels_listed()) return;
      allow_print = false;
      con_puts("Enter the index of the Gateway configuration to add a code to:");
      current_state = CodeIndex;
      return;
    case 2:
      if (current_edition() != Edition::Minter) {
        con_puts("Cannot generate Vek code from this program. Use Minter version instead.");
        return;
      }
      if (no_tunnels_listed()) return;
      allow_print = false;
      con_puts("Enter the index of the Gateway configuration to generate a code for:");
      current_state = GenerateIndex;
      return;
    case 3:
      if (gatewayCount == 0) {
        con_puts("No Gateway configurations. Enter 4 to configure.");
        return;
      }
      start_gateway(gatewayConfigs, gatewayCount);
      return;
    case 4:
      allow_print = false;
      // The configure dialogue runs synchronously inside this callback, so stdin is switched to
      // blocking for it and back afterwards.
      clear_stdin();
      set_stdin_blocking();
      current_state = Configuring;
      configure_gateway();
      set_stdin_nonblocking();
      back_to_menu();
      return;
    case 5:
      ask_index_if_running("Enter the index of the Gateway configuration to re-key:", RekeyIndex);
      return;
    case 6:
      if (no_tunnels_listed()) return;
      allow_print = false;
      con_puts("Enter the index of the Gateway configuration to remove:");
      current_state = RemoveIndex;
      return;
    case 7:
      ask_index_if_running("Enter the index of the Gateway configuration to test:", TestIndex);
      return;
    case 8:
      // With no gateway running the program exits; otherwise the gateway is stopped and the menu
      // stays.
      if (!gateway_running) close_program();
      con_puts("Stopping Vek Gateway...");
      shutdown_gateway();
      print_menu(false);
      return;
    default:
      con_write("\n", 1);
      con_puts("Invalid option. Please try again.");
      print_menu(false);
      return;
  }
}

void on_state_input(char (&line)[256]) {
  // Parsed for every state, even those that ignore it; "-1" wraps to a huge value and, like "x"
  // read as 0 with no records, fails the gatewayCount check.
  const uint64_t index = parse_index(line);
  const bool valid = index < gatewayCount;
  switch (current_state) {
    case RemoveIndex:
      if (valid) {
        // The file is rewritten right after removal; an invalid index also returns to the menu,
        // while the other states re-prompt.
        remove_gateway_config(gatewayConfigs, &gatewayCount, index);
        write_configuration("./config.txt", gatewayConfigs, gatewayCount);
      } else {
        con_puts("Invalid index. No Gateway configuration was removed.");
      }
      back_to_menu();
      return;
    case CodeIndex:
      if (!valid) {
        con_puts("Invalid index. Please try again.");
        return;
      }
      con_puts("Enter your code:");
      sindex = index;
      current_state = CodeText;
      return;
    case CodeText: {
      line[std::strcspn(line, "\n")] = '\0';
      // The code must not stay on screen: the typed index, a blank line, the prompt, the typed
      // code and a blank line are erased.
      for (int i = 0; i < 5; ++i) clearLastLine();
      enter_code(std::string(line), sindex);
      // The line buffer held the code, so it is wiped once enter_code has received its string
      // copy.
      sodium_memzero(line, sizeof line);
      back_to_menu();
      return;
    }
    case GenerateIndex:
      if (!valid) {
        con_puts("Invalid index. Please try again.");
        return;
      }
      generate_code(index);
      con_write("\n", 1);
      con_puts("Press enter to continue");
      current_state = GenerateDone;
      return;
    case GenerateDone:
      // Any line ends this state; seven console lines are cleared first.
      for (int i = 0; i < 7; ++i) clearLastLine();
      back_to_menu();
      return;
    case TestIndex:
      if (!valid) {
        con_puts("Invalid index. Please try again.");
        return;
      }
      {
        GatewayConfig& rec = gatewayConfigs[index];
        // The live record is passed, not a copy, so the call acts on that record's own link
        // handle.
        connection_check(rec.link, rec.DEST_IP, rec.LOCAL_IP, &rec);
      }
      allow_print = true;
      current_state = Menu;
      return;
    case RekeyIndex:
      if (!valid) {
        con_puts("Invalid index. Please try again.");
        return;
      }
      {
        GatewayConfig& rec = gatewayConfigs[index];
        generate_and_send_key(rec.link, rec.DEST_IP, rec.LOCAL_IP, &rec);
      }
      // Printed once generate_and_send_key returns, whatever it did.
      con_puts("Request sent.");
      allow_print = true;
      current_state = Menu;
      return;
    default:
      on_menu_option(line);
      return;
  }
}

}  // namespace

void on_stdin_input(uv_poll_t* handle, int /*status*/, int /*events*/) {
  char line[256];
  LineResult r = read_line(line, sizeof line);
  // Any result other than a full line prints the retry message; only end of input also stops the
  // watch.
  if (r != LineResult::Line) {
    con_puts("Failed to read input. Please try again.");
    if (r == LineResult::EndOfInput) {
      // The console is closed: polling it again would report the same end forever. The gateway
      // goes on serving its tunnels without a console.
      con_puts("Console input closed; the menu is no longer read. The gateway keeps running.");
      uv_poll_stop(handle);
    }
    return;
  }
  // Discards whatever else is already waiting up to the next line feed (the tail of an overlong
  // line, or a second line pasted together with this one) and prints a line feed.
  clear_stdin();
  // "back" must be the whole line; it returns to the menu from any state and restores notices.
  if (std::strcmp(line, "back\n") == 0) {
    if (current_state != Menu) con_puts("Exiting current process.");
    print_menu(true);
    current_state = Menu;
    allow_print = true;
    return;
  }
  on_state_input(line);
}
