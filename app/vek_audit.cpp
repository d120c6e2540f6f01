/*
 * Forwards argc and argv unchanged to vek_audit_main and returns its status.
 */
#include "tools/vek_audit.h"

int main(int argc, char** argv) { return vek_audit_main(argc, argv); }
