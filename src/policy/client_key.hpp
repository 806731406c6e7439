#pragma once
#include <cstdint>
#include <optional>
#include <sys/socket.h>

// What the proxy counts a client by: its IPv4 address, or the /64 network of
// its IPv6 address (one subscriber's or one host's, which may take any
// address in it at will). An IPv4 address given as an IPv4-mapped IPv6
// address is the IPv4 client.
namespace tarnwick {

struct ClientKey {
    bool ipv6 = false;
    std::uint64_t value = 0;  // the IPv4 address, or the /64's top 64 bits, in host order
    bool operator==(const ClientKey&) const = default;
};

// The key of a peer's address; none for a family without one.
std::optional<ClientKey> client_key(const sockaddr_storage& peer);

}  // namespace tarnwick
