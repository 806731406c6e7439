#include "net/socket_address.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tarnwick {

SocketAddress socket_address(const std::string& address, int port) {
    SocketAddress result;
    in6_addr v6{};
    // Text with a colon that inet_pton refuses falls through to the IPv4 branch.
    if (address.find(':') != std::string::npos && inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        auto& destination = reinterpret_cast<sockaddr_in6&>(result.storage);
        destination.sin6_family = AF_INET6;
        destination.sin6_port = htons(static_cast<std::uint16_t>(port));
        destination.sin6_addr = v6;
        // The length is that of the family's own structure, not of the larger storage around it.
        result.length = sizeof destination;
        return result;
    }
    auto& destination = reinterpret_cast<sockaddr_in&>(result.storage);
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(port));
    destination.sin_addr.s_addr = inet_addr(address.c_str());
    result.length = sizeof destination;
    return result;
}

std::optional<SocketAddress> read_endpoint(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) return std::nullopt;
    int port = 0;
    for (const char digit : text.substr(colon + 1)) {
        if (digit < '0' || digit > '9') return std::nullopt;
        port = port * 10 + (digit - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string address(host);
    unsigned char bytes[sizeof(in6_addr)];
    const int family = bracketed ? AF_INET6 : AF_INET;
    if (inet_pton(family, address.c_str(), bytes) != 1) return std::nullopt;
    return socket_address(address, port);
}

std::string address_text(const sockaddr_storage& address) {
    // Starts empty, so a failed inet_ntop gives an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
        return text;
    }
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, already in the network order
    // inet_ntop expects.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return text;
}

int port_of(const sockaddr_storage& address) {
    // Any family but AF_INET6 is read as IPv4 here, while address_text reads any but AF_INET as
    // IPv6.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool is_ipv6_address(const std::string& text) {
    in6_addr v6{};
    return text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string endpoint_text(const std::string& address, int port) {
    const std::string port_text = std::to_string(port);
    return is_ipv6_address(address) ? "[" + address + "]:" + port_text : address + ":" + port_text;
}

std::string endpoint_text(const sockaddr_storage& address) { return endpoint_text(address_text(address), port_of(address)); }

}  // namespace tarnwick
