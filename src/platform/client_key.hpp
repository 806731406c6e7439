#pragma once
#include <array>
#include <string>
#include <sys/socket.h>

// What one client is when its places are counted: an IPv4 address (also one
// mapped into IPv6), or the /64 network of an IPv6 address, since a single
// IPv6 host is commonly given a whole /64 and may take any address in it.
// Sixteen bytes either way: an IPv4 address in its mapped IPv6 form, an
// IPv6 network with its last eight bytes zero, so the two never meet.
namespace tarnwick::platform {

struct ClientKey {
    std::array<unsigned char, 16> bytes{};
    bool operator==(const ClientKey&) const = default;
};

// The key of a connection's peer; all zero for a family that is neither.
ClientKey client_key(const sockaddr_storage& peer);
// Whether the key is an IPv4 address's (its last four bytes).
bool is_ipv4_key(const ClientKey& key);
// For the trace: "198.51.100.7" or "2001:db8:1:2::/64".
std::string client_key_text(const ClientKey& key);

}  // namespace tarnwick::platform
