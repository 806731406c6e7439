/*
 * Decides whether a new connection goes on, making the checks that need no count first, so that
 * exempt connections never reach the table.
 */
#include "daemon/connection_rate.hpp"

#include <ctime>
#include <string>

#include "net/socket_address.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

bool connection_rate_admits(const sockaddr_storage& peer, const platform::ClientKey& key, ClientRates& table,
                            RelayNetworks& relay_networks) {
    if (process_values.rate_connections == 0) return true;
    // Any other family passes uncounted, before an address text is made of it.
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return true;
    const std::string address = address_text(peer);
    if (relay_networks.allows(address.c_str())) return true;
    // Only this call counts the connection, against the limit in force now.
    if (table.take(key, process_values.rate_connections, std::time(nullptr))) return true;
    debug_log1("client %s over its rate of %u connections a minute: refused", address.c_str(),
               process_values.rate_connections);
    return false;
}

}  // namespace tarnwick
