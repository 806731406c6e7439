#pragma once
#include <string>
#include <sys/stat.h>
#include <vector>

#include "policy/client_rates.hpp"
#include "policy/session_policy.hpp"

// The connections a minute per client, counted by the daemon at accept.
namespace tarnwick {

class ConnectionRate {
public:
    // Whether a new connection may go on: always when no connection rate is
    // set; a client that may relay by its network (smtp_relay_ip: the site's
    // own) is never counted; any other is counted and admitted while it stays
    // within its rate.
    bool admits(int client, ClientRates& table);

private:
    // smtp_relay_ip as it stands: read again only when its file changed.
    const std::vector<RelayIp>& relay_networks();

    struct stat seen_{};
    bool read_once_ = false;
    std::vector<RelayIp> networks_;
};

}  // namespace tarnwick
