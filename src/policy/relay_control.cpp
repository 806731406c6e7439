#include "policy/relay_control.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include "trace/trace_log.hpp"

namespace tarnwick {

const RelayDomain* match_relay_domain(const std::vector<RelayDomain>& relay_domains, std::string& address) {
    const auto at = address.find('@');
    if (at == std::string::npos) return nullptr;
    const char* domain = address.c_str() + at + 1;
    for (const auto& entry : relay_domains) {
        if (strcasecmp(domain, entry.domain.c_str()) != 0) continue;
        address.replace(at + 1, std::string::npos, entry.domain);
        return &entry;
    }
    return nullptr;
}

int relay_ip_match(const char* address, const RelayIp& entry) {
    const in_addr_t mask = inet_addr(entry.mask.c_str());
    const in_addr_t net = inet_addr(entry.address.c_str());
    debug_log1("relay: mask: %x ip: %x\n", mask, net);
    const in_addr_t client = inet_addr(address);
    debug_log1("client mask: %x ip: %x\n", mask, client);
    return (net & mask) == (client & mask) ? 1 : 0;
}

int relay_allowed(const std::vector<RelayIp>& relay_ips, const char* address) {
    for (const auto& entry : relay_ips)
        if (relay_ip_match(address, entry)) return 1;
    return 0;
}

}  // namespace tarnwick
