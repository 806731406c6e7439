#pragma once
#include <string>
#include <vector>

#include "policy/session_policy.hpp"

// The site's own mail servers. No client's TLS passes through to one of
// them, by whatever address the client reaches it: mail for the relay
// domains always meets the proxy's own STARTTLS, and is captured and scanned.
namespace tarnwick {

// Reads further addresses of the site's mail servers, one a line: an
// address ("198.18.3.25", "fd00:18::3:25") or a network as ADDRESS/PREFIX
// ("198.18.3.0/24"); blank lines and lines beginning with "#" are passed
// over. Read by the daemon at start; the sessions inherit what it read.
// Returns what was wrong, a line each; a file with any wrong line passes
// no TLS through at all, since the server it meant to name is not known.
std::vector<std::string> read_site_servers_from(const char* file);

// Why the server at address is taken for one of the site's mail servers,
// or empty when it is none: an address of the setting above, a relay
// domain's listed server, or an address of a relay domain's mail servers
// as the DNS gives them now (each exchanger's A and AAAA records, the
// domain's own when it has no exchangers). A DNS answer that does not come,
// or does not come within the decision's time, leaves the server in doubt,
// and a server in doubt is taken for one of the site's.
std::string site_server_reason(const std::vector<RelayDomain>& relay_domains, const std::string& address);

}  // namespace tarnwick
