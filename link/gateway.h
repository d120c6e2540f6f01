#pragma once
// Gateway start and stop, and the process-wide state they own.
#include <cstddef>
#include <string>
#include <vector>

#include "console/gateway_config.h"

extern bool gateway_running;
// The 32-byte key under which cached ratchet states are wrapped; fresh at every start from the
// stopped state, wiped at stop.
extern std::string layer1Key;
// Ports on which a listener was requested; grows, never shrinks, released at program exit.
extern std::vector<int> portsArray;

void start_gateway(ConfigList& configs, std::size_t count);
void shutdown_gateway();
void addPort(int port);
void removePort(int port);
void release_ports();
