#pragma once
#include <cstddef>
#include <sys/socket.h>

#include "platform/unique_fd.hpp"

// The sockets a session connects from its client's address with. Giving a
// socket that power (IP_TRANSPARENT, IPV6_TRANSPARENT, the appliance
// kernel's client-address option) needs CAP_NET_ADMIN at the moment it is
// given, and nothing later: connecting works in a process that holds no
// capability at all. So a session makes a bounded stock of them before it
// reads a byte of its client, and then gives up every capability for good.
namespace tarnwick::platform {

// Makes up to count sockets of the client's family and keeps them for the
// session: with transparent, transparent sockets already bound to the
// client's address (so that whoever holds one cannot use it for any other
// address); else sockets handed the client's address (the appliance
// kernel's option, for an IPv4 client). Needs CAP_NET_ADMIN effective.
// Returns how many were made; when fewer, errno tells why the next one was not.
std::size_t make_client_address_sockets(const sockaddr_storage& client, bool transparent, std::size_t count);

// How many were made for servers of the family (used up or not).
std::size_t client_address_sockets_made(int family);

// One socket of the stock, for a connection to a server of the family; an
// empty one when none of that family is left.
UniqueFd take_client_address_socket(int family);

}  // namespace tarnwick::platform
