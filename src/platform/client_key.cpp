#include "platform/client_key.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tarnwick::platform {

namespace {

constexpr std::size_t network_bytes = 8;  // a /64
constexpr std::size_t mapped_prefix = 12;  // ::ffff: before an IPv4 address

void set_mapped(ClientKey& key, const void* ipv4) {
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(&key.bytes[mapped_prefix], ipv4, 4);
}

}  // namespace

bool is_ipv4_key(const ClientKey& key) {
    static constexpr unsigned char prefix[mapped_prefix] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(key.bytes.data(), prefix, mapped_prefix) == 0;
}

ClientKey client_key(const sockaddr_storage& peer) {
    ClientKey key;
    if (peer.ss_family == AF_INET) {
        set_mapped(key, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address))
            set_mapped(key, &address.s6_addr[mapped_prefix]);
        else
            std::memcpy(key.bytes.data(), address.s6_addr, network_bytes);
    }
    return key;
}

std::string client_key_text(const ClientKey& key) {
    char text[INET6_ADDRSTRLEN] = "";
    if (is_ipv4_key(key)) {
        inet_ntop(AF_INET, &key.bytes[mapped_prefix], text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, key.bytes.data(), text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace tarnwick::platform
