#pragma once

namespace tarnwick {

// A blocking TCP connection to a dotted IPv4 address, made within 20 seconds.
// Returns the socket, or -1 (no socket is left open then).
int connect_timeout(const char* address, int port);
int connect_timeout_within(const char* address, int port, int seconds);

}  // namespace tarnwick
