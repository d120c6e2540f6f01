#pragma once
// The numbered console menu: a state machine fed one input line per readability event of
// descriptor 0 on the event loop.
#include <uv.h>

#include <cstdint>

enum MenuState : int32_t {
  Menu = 0,
  Configuring = 1,
  RemoveIndex = 3,
  CodeIndex = 5,
  GenerateIndex = 6,  // Minter edition: the tunnel that gets a new pairing code
  CodeText = 7,
  TestIndex = 8,
  RekeyIndex = 9,
  GenerateDone = 10,  // Minter edition: waiting for enter after a code was shown
};

extern int32_t current_state;
extern uint64_t sindex;

// Prints the main menu: first form (true) or second form (false).
void print_menu(bool first_form);
void on_stdin_input(uv_poll_t* handle, int status, int events);
