#pragma once
// vek-audit: the command-line checker of audit files (entry point app/vek_audit.cpp).
//   vek-audit verify FILE...
//   vek-audit pair [--allow-receiver-only] OUTGOING INCOMING
//   vek-audit help
// Exit status: 0 when everything checked verifies, 1 when something does not, 2 for a usage error.
int vek_audit_main(int argc, char** argv);
