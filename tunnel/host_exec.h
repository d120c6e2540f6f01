#pragma once
// Runs the host's own tools (ip, iptables, ip6tables, sysctl) as argument vectors. No shell ever
// sees a command: every argument reaches the tool exactly as one argv entry, so an address or a
// log prefix with a space in it cannot be split or interpreted.
#include <string>
#include <vector>

using ExecCommandFn = int (*)(const std::vector<std::string>& argv, bool output_to_console,
                              std::string* captured);

// When set, exec_command hands every command to this function instead of starting it. Unit tests
// set it to record the commands and return canned output; the gateway leaves it null.
extern ExecCommandFn exec_command_hook;

// Runs argv[0] (looked up on PATH) with the given arguments and waits for it to end.
//  - output_to_console: the tool's standard output and error are the gateway's own.
//  - otherwise, with `captured`: standard output and standard error are read into *captured
//    (replacing its contents), so a probe such as `iptables -C` stays silent on the console.
//  - otherwise: standard output is read and dropped; standard error still reaches the console.
// Returns the tool's exit status (128 + signal number when a signal ended it), or -1 when it could
// not be started ("popen failed: <reason>") or waiting for it failed ("pclose failed: <reason>").
int exec_command(const std::vector<std::string>& argv, bool output_to_console, std::string* captured);
