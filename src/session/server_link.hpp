#pragma once
#include "platform/unique_fd.hpp"
#include "net/line_io.hpp"
#include "policy/session_policy.hpp"
#include "net/server_extensions.hpp"
#include "net/starttls.hpp"

namespace tarnwick {

// Connects to the real server (server_ip) on the given port, six attempts one
// second apart. Returns the connected socket or -1.
int smtp_server_connect(const SessionPolicy& record, int port);

// The same towards a relay domain's own server.
int smtp_realserver_connect(const SessionPolicy& record, const RelayDomain& entry, int port);

// A new connection to the session's current server, port 25, when the first
// cannot be used (its TLS handshake failed). The socket, or -1.
int smtp_server_reconnect(const SessionPolicy& record, const std::string& address);

// Connects to a relay domain's server and replays the client's greeting and
// sender there; the replies are read whole and dropped. The server is greeted
// with EHLO when the client greeted with EHLO (with HELO when it refuses
// EHLO). Returns the socket or -1; extensions gets what the server announced.
int reconnect_domain_server(const SessionPolicy& record, const RelayDomain& entry, ServerExtensions& extensions);

// STARTTLS to the session's server, its handshake counted in the figures;
// and the second half of one whose command went out earlier.
TlsUpgrade upgrade_counted(int server);
TlsUpgrade finish_upgrade_counted(int server);

}  // namespace tarnwick
