#pragma once
#include <string>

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

// The reply of a relay domain's server to the sender given again: its
// lines with CR LF, and its final line.
struct SenderReply {
    std::string lines;
    std::string final_line;
    bool accepted() const { return reply_begins_with(final_line, "2"); }
};

// Connects to a relay domain's server and replays the client's greeting and
// the sender the first server accepted (none: -1, nothing is connected); the
// greeting's replies are read whole and dropped, the sender's is kept in
// sender_reply. The server is greeted with EHLO when the client greeted with
// EHLO (with HELO when it refuses EHLO). Returns the socket or -1;
// extensions gets what the server announced.
int reconnect_domain_server(const SessionPolicy& record, const RelayDomain& entry, ServerExtensions& extensions,
                            SenderReply& sender_reply);

// STARTTLS to the session's server, its handshake counted in the figures;
// and the second half of one whose command went out earlier.
TlsUpgrade upgrade_counted(int server);
TlsUpgrade finish_upgrade_counted(int server);

}  // namespace tarnwick
