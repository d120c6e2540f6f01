#include "console/edition.h"
// Unit tests and benchmarks link the library without an entry point; they run as the Receptor.
Edition current_edition() { return Edition::Receptor; }
