#pragma once
// Console input and the small terminal routines of the start-up dialogue and the menu.
//
// Input is read from descriptor 0 one byte at a time, never through a stdio buffer: the menu is
// driven by a readability poll on the descriptor, and bytes hidden in a user-space buffer would
// never wake it. A console line is short, so byte reads cost nothing that matters.
#include <cstddef>

enum class LineResult { Line, NoData, EndOfInput };

// Reads one line into buf, at most size - 1 characters, keeping its line feed when it fits (the
// fgets contract). A longer line is left in the input for the next call. NoData: the descriptor
// is non-blocking and nothing is waiting. EndOfInput: the console is closed.
LineResult read_line(char* buf, std::size_t size);

// Reads one line and cuts off its line feed.
LineResult read_line_trimmed(char* buf, std::size_t size);

// Reads a whole line and parses a leading decimal number the way "%d" does. The rest of the line
// is consumed. Returns EndOfInput or NoData as read_line; with Line, *has_number tells whether the
// line held a number.
LineResult read_number_line(int* value, bool* has_number);

// Discards input up to and including the next line feed (or until nothing is waiting / end of
// input), then writes one line feed.
void clear_stdin();
void set_stdin_blocking();
void set_stdin_nonblocking();
// Cursor up one line, erase the whole line, carriage return.
void clearLastLine();
// n characters drawn uniformly from a-z A-Z 0-9 with the system's cryptographic source, then NUL.
void generate_random_string(char* out, std::size_t n);

// Gives descriptor 0 an open file description of its own (when the console allows reopening it),
// so that switching it to non-blocking mode does not also switch standard output.
void detach_stdin_from_stdout();

// Ends the process when the console closes during the start-up dialogue: one clear line, status 1.
[[noreturn]] void exit_on_end_of_input();
