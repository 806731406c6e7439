#include "policy/client_key.hpp"

#include <cstring>
#include <netinet/in.h>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

static_assert(limits::client_ipv6_prefix_bits == 64, "the key holds the network's bits whole");

std::uint64_t big_endian_64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int index = 0; index < 8; ++index) value = value << 8 | bytes[index];
    return value;
}

bool is_ipv4_mapped(const in6_addr& address) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

std::optional<ClientKey> client_key(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
        return ClientKey{false, ntohl(address.sin_addr.s_addr)};
    }
    if (peer.ss_family != AF_INET6) return std::nullopt;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (is_ipv4_mapped(address)) {
        const unsigned char* v4 = address.s6_addr + 12;
        return ClientKey{false, std::uint64_t{v4[0]} << 24 | std::uint64_t{v4[1]} << 16 | std::uint64_t{v4[2]} << 8 | v4[3]};
    }
    return ClientKey{true, big_endian_64(address.s6_addr)};
}

}  // namespace tarnwick
