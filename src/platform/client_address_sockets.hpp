#pragma once
#include <cstddef>
#include <sys/socket.h>

#include "platform/unique_fd.hpp"

// The sockets a session connects from its client's address with. The power
// to do so (IP_TRANSPARENT, IPV6_TRANSPARENT, the appliance kernel's
// client-address option) needs CAP_NET_ADMIN at the moment it is given to a
// socket, and nothing later: binding the client's address and connecting
// work in a process that holds no capability at all. So a session makes a
// bounded stock of them before it reads a byte of its client, and then
// gives up every capability for good.
namespace tarnwick::platform {

// Makes up to count sockets of the client's family, each given the power
// (transparent: the foreign source; in the appliance kernel's build and for
// an IPv4 client, the client's address handed over too), and keeps them for
// the session (none when neither power applies). Needs CAP_NET_ADMIN
// effective. Returns how many were made; when fewer, errno tells why the
// next one was not.
std::size_t make_client_address_sockets(const sockaddr_storage& client, bool transparent, std::size_t count);

// Whether the stock was made for sockets of the family (used up or not).
bool client_address_sockets_made(int family);

// One socket of the stock, for a connection to a server of the family; an
// empty one when none of that family is left.
UniqueFd take_client_address_socket(int family);

}  // namespace tarnwick::platform
