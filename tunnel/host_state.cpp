/*
 * Definitions and start values of the gateway's shared TUN and mode globals.
 */
#include "tunnel/host_config.h"

int state = 0;
int tun_fd = -1;
uv_poll_t* tun_poll_handle = nullptr;
std::string ifname;
