#pragma once
// Receiving side of the key-management messages ("vos_token", "lrp_token").
#include <cstddef>
#include <cstdint>

// `data` points after the 9-byte prefix; `index` is the tunnel's position in the list.
void operate_on_vos_token(const uint8_t* data, std::size_t length, std::size_t index);
void operate_on_lrp_token(const uint8_t* data, std::size_t length, std::size_t index);
