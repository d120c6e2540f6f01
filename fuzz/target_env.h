#pragma once
// Process-wide surroundings of the fuzz entries.
#include <cstddef>
#include <cstdint>
#include <string>

// A private temporary directory that becomes the working directory on the first call (the gateway
// keeps blacklist.txt, audit files and stores there). It is removed when the process exits.
const std::string& fuzz_workdir();

// Writes `size` bytes to `path` (relative to the working directory), replacing the file.
void write_file(const std::string& path, const uint8_t* data, std::size_t size);
