#pragma once

#include "net/socket_address.hpp"

namespace tarnwick {

// Connects a fresh socket within milliseconds (also cut to the current
// step); the socket is blocking again afterwards. False when no connection
// was made in that time.
bool connect_within(int fd, const SocketAddress& destination, int milliseconds);

// A blocking TCP connection to a dotted IPv4 address or an IPv6 address,
// made within 20 seconds.
// Returns the socket, or -1 (no socket is left open then).
int connect_timeout(const char* address, int port);
int connect_timeout_within(const char* address, int port, int seconds);

// A new connection, within 20 seconds, to the peer a socket is connected to.
int connect_same_peer(int socket);

}  // namespace tarnwick
