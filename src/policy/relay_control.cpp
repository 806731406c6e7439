#include "policy/relay_control.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

#include "policy/dotted_quad.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

const RelayDomain* match_relay_domain(const std::vector<RelayDomain>& relay_domains, std::string& address) {
    // The domain follows the last at-sign: a quoted local part may hold one, a domain never does.
    const auto at = address.rfind('@');
    if (at == std::string::npos) return nullptr;
    const char* domain = address.c_str() + at + 1;
    for (const auto& entry : relay_domains) {
        if (strcasecmp(domain, entry.domain.c_str()) != 0) continue;
        address.replace(at + 1, std::string::npos, entry.domain);
        return &entry;
    }
    return nullptr;
}

namespace {

// Whether an IPv6 address text lies in the entry's network.
bool in_ipv6_network(const char* address, const RelayIp& entry) {
    in6_addr client{}, net{};
    if (inet_pton(AF_INET6, address, &client) != 1 || inet_pton(AF_INET6, entry.address.c_str(), &net) != 1) return false;
    int bits = entry.prefix;
    for (std::size_t byte = 0; bits > 0; ++byte, bits -= 8) {
        // A /20 compares two whole bytes and then the third under 0xf0; a /0 never enters the loop
        // and matches every IPv6 address.
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((client.s6_addr[byte] & mask) != (net.s6_addr[byte] & mask)) return false;
    }
    return true;
}

bool is_ipv6_text(const char* address) { return std::strchr(address, ':') != nullptr; }

// Only a dotted quad has a value; any other text counts as 255.255.255.255,
// so a mask that is no dotted quad matches the entry's address alone.
in_addr_t ipv4_value(const char* text) { return read_dotted_quad(text).value_or(INADDR_NONE); }

}  // namespace

int relay_ip_match(const char* address, const RelayIp& entry) {
    // An IPv6 client matches IPv6 lines only, an IPv4 client IPv4 lines only.
    if (entry.is_ipv6() != is_ipv6_text(address)) return 0;
    if (entry.is_ipv6()) {
        const bool inside = in_ipv6_network(address, entry);
        debug_log1("relay: %s/%d client %s: %d\n", entry.address.c_str(), entry.prefix, address, inside ? 1 : 0);
        return inside ? 1 : 0;
    }
    const in_addr_t mask = ipv4_value(entry.mask.c_str());
    const in_addr_t net = ipv4_value(entry.address.c_str());
    debug_log1("relay: mask: %x ip: %x\n", mask, net);
    const in_addr_t client = ipv4_value(address);
    debug_log1("client mask: %x ip: %x\n", mask, client);
    return (net & mask) == (client & mask) ? 1 : 0;
}

int relay_allowed(const std::vector<RelayIp>& relay_ips, const char* address) {
    for (const auto& entry : relay_ips)
        if (relay_ip_match(address, entry)) return 1;
    return 0;
}

}  // namespace tarnwick
