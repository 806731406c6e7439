#pragma once

namespace tarnwick {

// A blocking TCP connection to a dotted IPv4 address or an IPv6 address,
// made within 20 seconds.
// Returns the socket, or -1 (no socket is left open then).
int connect_timeout(const char* address, int port);
int connect_timeout_within(const char* address, int port, int seconds);

// A new connection, within 20 seconds, to the peer a socket is connected to.
int connect_same_peer(int socket);

}  // namespace tarnwick
