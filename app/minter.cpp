/*
 * Sets the edition this program runs as to Minter, then starts the shared console main.
 */
#include "console/edition.h"
#include "console/main.h"

Edition current_edition() { return Edition::Minter; }

int main() { return vek_main(); }
