#include "platform/client_address_sockets.hpp"

#include <netinet/in.h>
#include <vector>

#include "platform/kernel_facilities.hpp"

namespace tarnwick::platform {

namespace {

// The session process's own stock: made once, taken from the back.
struct Stock {
    int family = AF_UNSPEC;
    std::size_t made = 0;
    std::vector<UniqueFd> sockets;
};

Stock& stock() {
    static Stock own;
    return own;
}

// The client's address with port 0: any port of it.
sockaddr_storage any_port_of(const sockaddr_storage& client, socklen_t& length) {
    sockaddr_storage source = client;
    if (source.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(source).sin6_port = 0;
        length = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in&>(source).sin_port = 0;
        length = sizeof(sockaddr_in);
    }
    return source;
}

UniqueFd client_address_socket(const sockaddr_storage& client, bool transparent) {
    UniqueFd made(socket(client.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!made) return made;
    if (!transparent) {
        if (client.ss_family == AF_INET)
            hand_client_address(made.get(), reinterpret_cast<const sockaddr_in&>(client).sin_addr);
        return made;
    }
    socklen_t length = 0;
    const sockaddr_storage source = any_port_of(client, length);
    if (!bind_transparent_source(made.get(), reinterpret_cast<const sockaddr*>(&source), length)) return UniqueFd();
    return made;
}

}  // namespace

std::size_t make_client_address_sockets(const sockaddr_storage& client, bool transparent, std::size_t count) {
    Stock& own = stock();
    own.family = client.ss_family;
    while (own.sockets.size() < count) {
        UniqueFd made = client_address_socket(client, transparent);
        if (!made) break;
        own.sockets.push_back(std::move(made));
        ++own.made;
    }
    return own.sockets.size();
}

std::size_t client_address_sockets_made(int family) { return stock().family == family ? stock().made : 0; }

UniqueFd take_client_address_socket(int family) {
    Stock& own = stock();
    if (own.family != family || own.sockets.empty()) return UniqueFd();
    UniqueFd taken = std::move(own.sockets.back());
    own.sockets.pop_back();
    return taken;
}

}  // namespace tarnwick::platform
