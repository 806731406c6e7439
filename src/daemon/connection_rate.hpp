#pragma once
#include <sys/socket.h>

#include "platform/client_key.hpp"
#include "policy/client_rates.hpp"
#include "policy/relay_networks.hpp"

// The connections a minute per client, counted by the daemon at accept.
namespace tarnwick {

// Whether a new connection may go on: always when no connection rate is
// set; a client that may relay by its network (smtp_relay_ip: the site's
// own) is never counted; any other is counted and admitted while it stays
// within its rate.
bool connection_rate_admits(const sockaddr_storage& peer, const platform::ClientKey& key, ClientRates& table,
                            RelayNetworks& relay_networks);

}  // namespace tarnwick
