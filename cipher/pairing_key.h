#pragma once
// The deployment's pairing key: 32 bytes shared by the code-generating and the code-accepting
// gateways, kept in the file pairing.key in the working directory as 64 hexadecimal digits (a
// trailing line feed allowed), readable and writable by its owner only. It never travels over the
// network and is never printed.
#include <string>

constexpr const char* kPairingKeyFile = "pairing.key";

// Reads the key into `key` (32 bytes). On a missing or malformed file prints one line naming the
// file and returns false. With `create_if_missing`, a missing file is created from fresh random
// bytes (the operator is told to copy it to the other gateway).
bool load_pairing_key(std::string& key, bool create_if_missing);
