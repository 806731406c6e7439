#pragma once
#include "platform/unique_fd.hpp"
#include "net/line_io.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// Connects to the real server (server_ip) on the given port, six attempts one
// second apart. Returns the connected socket or -1.
int smtp_server_connect(const SessionPolicy& record, int port);

// The same towards a relay domain's own server.
int smtp_realserver_connect(const SessionPolicy& record, const RelayDomain& entry, int port);

// Connects to a relay domain's server and replays the client's greeting and
// sender there; the replies are read and dropped. Returns the socket or -1;
// pipelining tells whether the server announced PIPELINING to the EHLO.
int reconnect_domain_server(const SessionPolicy& record, const RelayDomain& entry, bool& pipelining);

}  // namespace tarnwick
