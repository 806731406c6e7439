/*
 * Classifies a numeric address by parsing it as IPv4, then as IPv6, and testing it against fixed
 * ranges before the host's interface list. An IPv4 address wrapped in IPv6 is unwrapped and judged
 * by the IPv4 rules. The interface list is read afresh for each query that gets that far, so
 * address changes are seen.
 */
#include "platform/local_addresses.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

namespace tarnwick::platform {

namespace {

struct InterfaceListFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// These constants are in host byte order, so addresses go through ntohl before they are compared.
constexpr std::uint32_t loopback_net = 0x7f000000, loopback_mask = 0xff000000;      // 127/8
constexpr std::uint32_t this_net = 0x00000000, this_net_mask = 0xff000000;          // 0/8
constexpr std::uint32_t multicast_net = 0xe0000000, multicast_mask = 0xf0000000;    // 224/4
constexpr std::uint32_t limited_broadcast = 0xffffffff;

bool is_special_v4(std::uint32_t host_order) {
    return (host_order & loopback_mask) == loopback_net || (host_order & this_net_mask) == this_net ||
           (host_order & multicast_mask) == multicast_net || host_order == limited_broadcast;
}

bool is_special_v6(const in6_addr& address) {
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_MULTICAST(&address))
        return true;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        std::uint32_t v4;
        std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
        return is_special_v4(ntohl(v4));
    }
    return false;
}

// Whether an interface of this host carries the address.
bool is_interface_address(int family, const void* address) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return false;
    // Frees the whole list on each return below, a match in mid-loop included.
    const std::unique_ptr<ifaddrs, InterfaceListFree> list(raw);
    for (const ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family) continue;
        if (family == AF_INET) {
            const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // Both sides are in network order, so the bytes compare without conversion.
            if (std::memcmp(&own->sin_addr, address, sizeof own->sin_addr) == 0) return true;
        } else {
            const auto* own = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (std::memcmp(&own->sin6_addr, address, sizeof own->sin6_addr) == 0) return true;
        }
    }
    return false;
}

}  // namespace

bool is_own_or_special_address(const char* address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address, &v4) == 1) return is_special_v4(ntohl(v4.s_addr)) || is_interface_address(AF_INET, &v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address, &v6) == 1) {
        if (is_special_v6(v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return is_interface_address(AF_INET, &v6.s6_addr[12]);
        return is_interface_address(AF_INET6, &v6);
    }
    // Text that neither parser accepts, such as a host name, ends here; names are not resolved.
    return false;
}

}  // namespace tarnwick::platform
