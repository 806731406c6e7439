#include "net/starttls.hpp"

#include "common/limits.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"
#include "net/tls.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

TlsUpgrade upgrade_to_tls(int server) { return send_starttls(server) ? finish_tls_upgrade(server) : TlsUpgrade::broken; }

bool send_starttls(int server) { return send_line(server, "STARTTLS") == 0; }

TlsUpgrade finish_tls_upgrade(int server) {
    char reply[limits::line_buffer];
    const int length = read_whole_reply(server, reply, sizeof reply);
    if (length < 0) return TlsUpgrade::broken;
    if (!reply_begins_with(final_line_of(reply, length), "2")) {
        debug_log2("STARTTLS refused by the server: %s", reply);
        return TlsUpgrade::plain;
    }
    // Whatever came behind the 220 came in plain text: anyone on the path
    // could have put it there, so it is never read as the server's words.
    drop_buffered_input(server);
    if (!tls_connect(server)) {
        debug_log2("TLS handshake with the server failed: going on without TLS");
        return TlsUpgrade::broken;
    }
    debug_log2("TLS with the server started");
    return TlsUpgrade::secured;
}

}  // namespace tarnwick
