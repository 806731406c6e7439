#pragma once
#include <string>
#include <vector>

#include "policy/session_policy.hpp"

namespace tarnwick {

// The relay domain of an address: the whole text after the first "@" equals
// an entry's domain without regard to case. On a match the domain part of the
// address takes the table's spelling. Returns the entry or null.
const RelayDomain* match_relay_domain(const std::vector<RelayDomain>& relay_domains, std::string& address);

// 1 when the address lies in the entry's network, else 0. An IPv4 entry
// (address and mask) matches IPv4 addresses only; texts that are not valid
// dotted quads count as 255.255.255.255. An IPv6 entry (address and prefix)
// matches IPv6 addresses only.
int relay_ip_match(const char* address, const RelayIp& entry);

// 1 at the first entry that matches, 0 when none does.
int relay_allowed(const std::vector<RelayIp>& relay_ips, const char* address);

}  // namespace tarnwick
