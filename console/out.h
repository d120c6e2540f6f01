#pragma once
// Console output. Every text the gateway prints goes through these calls, never through stdio:
// on a terminal, standard input and standard output share one open file description, and the
// menu switches descriptor 0 to non-blocking mode, which makes standard output non-blocking too.
// A plain printf can then lose the tail of a long burst (the menu, a tunnel listing) to a partial
// write. These helpers write unbuffered and retry until every byte is out, so output is never
// lost and always appears in program order.
#include <cstddef>

void con_write(const char* data, std::size_t n);
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con_puts(const char* line);  // the text and a line feed
void err_write(const char* data, std::size_t n);
void err_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err_puts(const char* line);      // the text and a line feed, on standard error
void err_perror(const char* what);    // "what: <system error text>" like perror
