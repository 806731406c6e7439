#include "session/server_link.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/timeouts.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "events/shared_figures.hpp"
#include "platform/deadline.hpp"
#include "platform/client_address_sockets.hpp"
#include "platform/kernel_facilities.hpp"
#include "net/connect_timeout.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"
#include "net/socket_address.hpp"
#include "net/starttls.hpp"
#include "net/tls.hpp"
#include "session/replies.hpp"

namespace tarnwick {

namespace {

const char* greeting_name(const SessionPolicy& record) {
    return record.helo_name.empty() ? network::default_helo_name : record.helo_name.c_str();
}

enum class LinkKind { real_server, relay_domain_server };

// A session whose sockets for its client's address are used up says so once.
bool client_address_sockets_used_up = false;

// A fresh socket for one attempt. The appliance kernel's build takes one to
// which the client's address was handed while the session still could (an
// IPv4 facility: an IPv4 client's, towards an IPv4 server; the transparent
// source, when it is on, takes its place); when they are used up the
// connection comes from the appliance's own address.
UniqueFd attempt_socket(const SocketAddress& destination) {
    if (platform::hands_client_address() && !process_values.transparent_source && destination.family() == AF_INET &&
        platform::client_address_sockets_made(AF_INET) > 0) {
        if (UniqueFd handed = platform::take_client_address_socket(AF_INET)) return handed;
        if (!client_address_sockets_used_up)
            debug_log1("connection to %s: the session's %zu sockets with the client's address are used up: made from "
                       "the appliance's own address", endpoint_text(destination.storage).c_str(),
                       limits::client_address_sockets);
        client_address_sockets_used_up = true;
    }
    return UniqueFd(socket(destination.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// One attempt on a fresh socket, within milliseconds. Returns the connected
// socket, or an empty one.
UniqueFd connect_once(const SocketAddress& destination, const SessionPolicy& record, LinkKind kind, int milliseconds,
                      bool& socket_failed) {
    const bool traced = kind == LinkKind::real_server;
    if (traced) debug_log1("smtp_server_connect -- creating socket for remote connection");
    UniqueFd server = attempt_socket(destination);
    if (!server) {
        if (traced) debug_log1("smtp_server_connect socket failed!");
        socket_failed = true;
        return server;
    }
    if (traced) debug_log1("clientip: %s", record.client_ip.c_str());
    if (traced) debug_log1("smtp_server_connect -- connecting");
    if (connect_within(server.get(), destination, milliseconds)) {
        send_promptly(server.get());
        return server;
    }
    debug_log2(traced ? "smtp_server_connect connect fails" : "smtp_realserver_connect connect fails");
    return UniqueFd();
}

// A session whose connection from the client's address failed makes its
// later ones from the appliance's own address.
bool transparent_given_up = false;

// A connection from the client's own address, within milliseconds, on a
// transparent socket that the session bound to that address before it
// served (it has no capability to make one now); an empty one when none is
// left or no connection came about.
UniqueFd connect_transparently(const SocketAddress& destination, const SessionPolicy& record, int milliseconds) {
    const auto fail = [&](const char* why) {
        debug_log1("connection to %s from the client's address %s fails (%s): made from the appliance's own address",
                   endpoint_text(destination.storage).c_str(), record.client_ip.c_str(), why);
        transparent_given_up = true;
        return UniqueFd();
    };
    if (socket_address(record.client_ip, 0).family() != destination.family()) return fail("another address family");
    UniqueFd server = platform::take_client_address_socket(destination.family());
    if (!server)
        return fail(platform::client_address_sockets_made(destination.family()) == 0
                        ? "the kernel refused the session's transparent sockets"
                        : "the session's transparent sockets are used up");
    if (!connect_within(server.get(), destination, milliseconds)) return fail("no connection: is the return routing there?");
    send_promptly(server.get());
    return server;
}

// Six attempts, each within its own bound, and all of them within the time
// the client waits for its greeting: an address that drops packets costs
// the session at most that. With the transparent source on, a first attempt
// comes from the client's address.
int connect_with_retries(const SocketAddress& destination, const SessionPolicy& record, LinkKind kind) {
    using std::chrono::milliseconds;
    const auto end = platform::Clock::now() + std::chrono::seconds(timeouts::server_connect_total_seconds);
    if (process_values.transparent_source && !transparent_given_up) {
        UniqueFd server = connect_transparently(destination, record, timeouts::transparent_connect_seconds * 1000);
        if (server) return server.release();
    }
    for (int attempt = 1; attempt <= timeouts::connect_attempts; ++attempt) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - platform::Clock::now()).count();
        if (left <= 0) break;
        const int wait = static_cast<int>(std::min<long long>(left, timeouts::server_connect_attempt_seconds * 1000LL));
        bool socket_failed = false;
        UniqueFd server = connect_once(destination, record, kind, wait, socket_failed);
        if (server) return server.release();
        if (socket_failed) return -1;
        if (attempt < timeouts::connect_attempts) sleep(timeouts::connect_retry_pause_seconds);
    }
    return -1;
}

}  // namespace

int smtp_server_connect(const SessionPolicy& record, int port) {
    debug_log1("smtp_server_connect -- initializing addr struct");
    const int server = connect_with_retries(socket_address(record.server_ip, port), record, LinkKind::real_server);
    if (server >= 0) debug_log1("smtp_server_connect -- success!");
    return server;
}

int smtp_realserver_connect(const SessionPolicy& record, const RelayDomain& entry, int port) {
    return connect_with_retries(socket_address(entry.server, port), record, LinkKind::relay_domain_server);
}

namespace {

// Greets the new server as the client greeted its first one. A server that
// refuses EHLO is greeted with HELO and then takes no parameters.
int greet_as_client(int server, const SessionPolicy& record, ServerExtensions& extensions) {
    const char* name = greeting_name(record);
    if (record.ehlo_used) {
        send_line(server, "EHLO %s", name);
        std::string final_line;
        if (skip_ehlo_reply(server, extensions, &final_line) != 0) return -1;
        if (reply_begins_with(final_line, "2")) return 0;
        extensions.clear();
        debug_log2("EHLO refused by the relay domain's server: greeting with HELO");
    }
    send_line(server, "HELO %s", name);
    return skip_reply(server);
}

// The greeting a server asked with EHLO still needs: none when the client
// greeted with EHLO too, else the client's HELO.
int finish_greeting(int server, const SessionPolicy& record, ServerExtensions& extensions) {
    if (record.ehlo_used) return 0;
    extensions.clear();
    send_line(server, "HELO %s", greeting_name(record));
    return skip_reply(server);
}

// With TLS to servers on, the domain's server is asked with EHLO whether it
// offers STARTTLS; once upgraded it is greeted again as the client greeted.
// broken when the handshake failed or the link was lost.
TlsUpgrade greet_securely(int server, const SessionPolicy& record, ServerExtensions& extensions) {
    send_line(server, "EHLO %s", greeting_name(record));
    std::string final_line;
    if (skip_ehlo_reply(server, extensions, &final_line) != 0) return TlsUpgrade::broken;
    if (!reply_begins_with(final_line, "2")) {
        extensions.clear();
        send_line(server, "HELO %s", greeting_name(record));
        return skip_reply(server) == 0 ? TlsUpgrade::plain : TlsUpgrade::broken;
    }
    const TlsUpgrade upgrade = extensions.has("STARTTLS") ? upgrade_counted(server) : TlsUpgrade::plain;
    if (upgrade == TlsUpgrade::broken) return upgrade;
    const int greeted = upgrade == TlsUpgrade::secured ? greet_as_client(server, record, extensions)
                                                       : finish_greeting(server, record, extensions);
    return greeted == 0 ? upgrade : TlsUpgrade::broken;
}

// A connection to the domain's server, greeted; over TLS where the server
// offers it and its handshake works, else in plain text.
UniqueFd greeted_domain_server(const SessionPolicy& record, const RelayDomain& entry, ServerExtensions& extensions) {
    for (bool try_tls = tls_server_leg_on();; try_tls = false) {
        UniqueFd server(smtp_realserver_connect(record, entry, network::smtp_port));
        if (!server || skip_reply(server.get()) != 0) return UniqueFd();
        if (!try_tls) return greet_as_client(server.get(), record, extensions) == 0 ? std::move(server) : UniqueFd();
        if (greet_securely(server.get(), record, extensions) != TlsUpgrade::broken) return server;
    }
}

}  // namespace

int smtp_server_reconnect(const SessionPolicy& record, const std::string& address) {
    return connect_with_retries(socket_address(address, network::smtp_port), record, LinkKind::relay_domain_server);
}

int reconnect_domain_server(const SessionPolicy& record, const RelayDomain& entry, ServerExtensions& extensions,
                            SenderReply& sender_reply) {
    extensions.clear();
    sender_reply = SenderReply{};
    // Only a sender that a server accepted is given again.
    if (!record.mail_from) return -1;
    const std::string& sender = *record.mail_from;
    // Names and addresses from the client never carry a line break into a command.
    if (!is_safe_command_text(record.helo_name) || !is_safe_path_text(sender)) return -1;
    UniqueFd server = greeted_domain_server(record, entry, extensions);
    if (!server) return -1;
    send_line(server.get(), "MAIL FROM:<%s>", sender.c_str());
    char final_line[limits::line_buffer];
    const int length = read_whole_reply(server.get(), final_line, sizeof final_line, &sender_reply.lines);
    if (length < 0) return -1;
    sender_reply.final_line.assign(final_line, static_cast<std::size_t>(length));
    return server.release();
}

TlsUpgrade upgrade_counted(int server) { return send_starttls(server) ? finish_upgrade_counted(server) : TlsUpgrade::broken; }

TlsUpgrade finish_upgrade_counted(int server) {
    const TlsUpgrade upgrade = finish_tls_upgrade(server);
    // A server that refuses STARTTLS made no handshake.
    if (upgrade != TlsUpgrade::plain) count_tls_handshake(TlsLeg::server, upgrade == TlsUpgrade::secured);
    return upgrade;
}

}  // namespace tarnwick
