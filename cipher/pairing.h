#pragma once
// Pairing codes: the chain code of a fresh chain sealed under the deployment's pairing key and
// written in hex, and the installation of chains received in key resets.
#include <cstddef>
#include <string>

#include "console/gateway_config.h"

void generate_code(std::size_t index);
void enter_code(std::string code, std::size_t index);
void reratchet_code_lan1(std::string code, GatewayConfig* config, std::string a, std::string b);
void reratchet_code_lan1_lrp(std::string code, GatewayConfig* config, std::string a, std::string b);
