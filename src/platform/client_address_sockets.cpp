#include "platform/client_address_sockets.hpp"

#include <netinet/in.h>
#include <vector>

#include "platform/kernel_facilities.hpp"

namespace tarnwick::platform {

namespace {

// The session process's own stock: made once, taken from the back.
struct Stock {
    int family = AF_UNSPEC;
    std::vector<UniqueFd> sockets;
};

Stock& stock() {
    static Stock own;
    return own;
}

UniqueFd client_address_socket(const sockaddr_storage& client, bool transparent) {
    UniqueFd made(socket(client.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!made) return made;
    if (transparent && !allow_foreign_source(made.get(), client.ss_family)) return UniqueFd();
    if (client.ss_family == AF_INET)
        hand_client_address(made.get(), reinterpret_cast<const sockaddr_in&>(client).sin_addr);
    return made;
}

}  // namespace

std::size_t make_client_address_sockets(const sockaddr_storage& client, bool transparent, std::size_t count) {
    // A socket given no power would be of no use: none is made.
    if (!transparent && (client.ss_family != AF_INET || !hands_client_address())) return 0;
    Stock& own = stock();
    own.family = client.ss_family;
    while (own.sockets.size() < count) {
        UniqueFd made = client_address_socket(client, transparent);
        if (!made) break;
        own.sockets.push_back(std::move(made));
    }
    return own.sockets.size();
}

bool client_address_sockets_made(int family) { return family != AF_UNSPEC && stock().family == family; }

UniqueFd take_client_address_socket(int family) {
    Stock& own = stock();
    if (own.family != family || own.sockets.empty()) return UniqueFd();
    UniqueFd taken = std::move(own.sockets.back());
    own.sockets.pop_back();
    return taken;
}

}  // namespace tarnwick::platform
