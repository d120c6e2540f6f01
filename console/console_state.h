#pragma once
// Console flags shared with the network-side code. Owned by the menu (console/menu.cpp).
#include <cstdint>

// Background notices about peers and packets are printed only while this is set; the menu clears
// it while it waits for typed input so that notices do not break into a prompt.
extern bool allow_print;
