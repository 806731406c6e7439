#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

// Addresses of either family as the proxy handles them: as text in its
// record and traces, as socket addresses at the system calls.
namespace tarnwick {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The socket address of a numeric address text and a port: an IPv6 text as
// IPv6; anything else read as a dotted IPv4 address the way inet_addr reads
// it (a text that is none gives 255.255.255.255, to which no connection is made).
SocketAddress socket_address(const std::string& address, int port);

// The text of an address: dotted for IPv4, also for an IPv4 address mapped
// into IPv6 (a client never shows as ::ffff:...), the usual form for IPv6.
std::string address_text(const sockaddr_storage& address);
int port_of(const sockaddr_storage& address);
// The address with its port: "198.18.1.25:25", "[fd00::1]:25".
std::string endpoint_text(const sockaddr_storage& address);
std::string endpoint_text(const std::string& address, int port);

// An endpoint as an operator writes it: "127.0.0.1:9325" or "[::1]:9325",
// a numeric address (IPv6 in brackets) and a port of 1-65535, nothing else.
std::optional<SocketAddress> read_endpoint(std::string_view text);

// Whether a text is an IPv6 address.
bool is_ipv6_address(const std::string& text);

}  // namespace tarnwick
