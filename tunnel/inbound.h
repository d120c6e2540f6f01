#pragma once
// Inbound path: frame bodies from the other gateway to the TUN device.
#include <cstddef>
#include <cstdint>

#include "console/gateway_config.h"
#include "link/connection.h"

// Dispatches the complete body held in client->buffer (client->expected_length bytes). The
// configuration is a copy of the tunnel's record taken when the read began; index is its position.
// On return the body has been consumed (the caller resets the record).
void handle_on_read(ClientData* client, const GatewayConfig& config, std::size_t index);
