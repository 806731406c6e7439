#include "session/session.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

#include "common/network.hpp"
#include "common/replies.hpp"
#include "common/timeouts.hpp"
#include "trace/trace_log.hpp"
#include "events/shared_figures.hpp"
#include "platform/kernel_facilities.hpp"
#include "platform/session_slots.hpp"
#include "policy/policy_loader.hpp"
#include "policy/relay_control.hpp"
#include "session/address_parsing.hpp"
#include "session/block_list_check.hpp"
#include "net/line_io.hpp"
#include "net/tls.hpp"
#include "net/socket_address.hpp"
#include "session/command_parameters.hpp"
#include "session/envelope_line.hpp"
#include "session/replies.hpp"
#include "session/server_link.hpp"
#include "session/site_servers.hpp"

namespace tarnwick {

namespace {

using CommandStep = Next (*)(Session&);

// Pairs a command word with its step; the words are compared whole, so none can hide another.
struct CommandEntry {
    const char* word;
    CommandStep step;
};

// Command words in the order they are compared; anything else is relayed as is.
constexpr CommandEntry command_table[] = {
    {"EHLO", on_ehlo}, {"HELO", on_helo}, {"QUIT", on_quit}, {"DATA", on_data},
    {"MAIL", on_mail}, {"RCPT", on_rcpt}, {"AUTH", on_auth}, {"BDAT", on_bdat}, {"STARTTLS", on_starttls},
};

// The proxy's own listener (loopback, port 25) or the client itself.
bool would_loop(const sockaddr_storage& destination, const std::string& client_ip) {
    const std::string destination_ip = address_text(destination);
    const bool loopback = destination_ip == network::loopback_address || destination_ip == network::loopback_address_v6;
    const bool to_own_listener = loopback && port_of(destination) == network::smtp_port;
    // The client's own address counts as a loop on any port, the loopback address only on the
    // listener's.
    return to_own_listener || destination_ip == client_ip;
}

// Refuses the connection during set-up with one of the proxy's 421 replies.
int refuse(Session& session, const char* reply) {
    send_line(session.client.get(), "%s", reply);
    session.client.reset();
    return -1;
}

bool is_word(std::string_view word, const char* name);

// A client refused by the block lists gets the 554 in place of a greeting;
// until it sends QUIT (221) every command gets 503, for a short time and a
// few commands, and then its connection is closed.
int refuse_listed(Session& session, const BlockListDecision& decision) {
    debug_log1("client %s blocked using %s", session.record.client_ip.c_str(), decision.refusing_zone.c_str());
    count_block_list_refusal();
    send_line(session.client.get(), replies::block_list_refused, session.record.client_ip.c_str(),
              decision.refusing_zone.c_str());
    const platform::StepDeadline quit_time(timeouts::block_list_refused_quit_seconds);
    for (int command = 0; command < limits::block_list_refused_commands; ++command) {
        if (read_line(session.client.get(), session.line, sizeof session.line) < 0) break;
        if (is_word(command_word(session.line), "QUIT")) {
            send_line(session.client.get(), "%s", replies::quit);
            break;
        }
        send_line(session.client.get(), "%s", replies::block_list_bad_sequence);
    }
    session.client.reset();
    return -1;
}

int set_up(Session& session) {
    load_policy(session.record);
    debug_log1("Get client address");
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (getpeername(session.client.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        session.client.reset();
        return -1;
    }
    send_promptly(session.client.get());
    session.record.client_ip = address_text(peer);
    if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) session.client_key = platform::client_key(peer);
    debug_log1("client address: %s", session.record.client_ip.c_str());
    debug_log1("Get real-server address & port");
    sockaddr_storage destination{};
    if (platform::original_destination(session.client.get(), destination) != 0) {
        debug_log1("No IP-Conntrack-data (getsockopt failed)");
        return refuse(session, replies::no_conntrack);
    }
    debug_log1("Real-server adress is %s", endpoint_text(destination).c_str());
    if (would_loop(destination, session.record.client_ip)) {
        debug_log1("Oops, that would loop!");
        count_connection(ConnectionResult::loop);
        return refuse(session, replies::would_loop);
    }
    // A client that may relay by its network is not asked about; any other
    // is, before the real server hears of it.
    session.record.relay_ok = static_cast<std::uint32_t>(relay_allowed(session.record.relay_ips, session.record.client_ip.c_str()));
    if (session.record.relay_ok == 0) {
        BlockListDecision decision = check_block_lists(session.record.client_ip);
        if (decision.refused) return refuse_listed(session, decision);
        session.record.block_listings = std::move(decision.listings);
    }
    debug_log1("handle_connection");
    session.record.server_ip = address_text(destination);
    session.server_address = session.record.server_ip;
    session.server.reset(smtp_server_connect(session.record, network::smtp_port));
    if (!session.server) return refuse(session, replies::unavailable);
    debug_log1("reading initial reply from remote server");
    if (relay_greeting(session.server.get(), session.client.get()) != 0) return refuse(session, replies::unavailable);
    session.relay_by_network = session.record.relay_ok != 0;
    debug_log1("relay_ok = %d\n", session.record.relay_ok);
    debug_log1("entering forward main loop");
    return 0;
}

// Drops the line ending along with trailing blanks, since forwarding adds its own CR LF. "NOOP "
// with a line feed has length 6 and ends up as 4.
void trim_trailing_space(Session& session) {
    std::size_t length = std::strlen(session.line);
    while (length > 0 && std::isspace(static_cast<unsigned char>(session.line[length - 1]))) --length;
    session.line[length] = '\0';
    session.line_length = static_cast<int>(length);
}

bool is_word(std::string_view word, const char* name) {
    // The word is a view into the line with no terminator, so its length is compared first: "mail"
    // matches MAIL, "MAILX" does not.
    return word.size() == std::strlen(name) && strncasecmp(word.data(), name, word.size()) == 0;
}

// A QUIT may follow the RSET after a mail at once when the server pipelines;
// any other command waits for the RSET's reply, as does everything on a
// server that does not pipeline.
// The client's STARTTLS is the proxy's own: its handshake goes on while the
// server answers a STARTTLS of the proxy's.
bool make_server_ready_for(Session& session, std::string_view word) {
    if (is_word(word, "STARTTLS") && session.server_upgrade_pending) return true;
    if (session.finish_server_upgrade() != 0) return false;
    if (session.server_extensions.pipelining() && is_word(word, "QUIT")) return true;
    session.settle_server();
    return true;
}

Next dispatch_command(Session& session, std::string_view word) {
    if (!make_server_ready_for(session, word)) return Next::end_dialogue;
    // These end a mail transaction at the server, whatever it answers.
    if (is_word(word, "RSET") || is_word(word, "EHLO") || is_word(word, "HELO")) session.transaction_open = false;
    for (const auto& entry : command_table)
        if (is_word(word, entry.word)) return entry.step(session);
    return on_other_command(session);
}

Next run_command(Session& session) {
    if (read_line(session.client.get(), session.line, sizeof session.line) < 0) {
        // A client that just disconnects counts as a normal end, the same as QUIT.
        session.quit_status = 0;
        debug_log1("end of stream reached without QUIT command");
        return Next::end_dialogue;
    }
    debug_log1("interpreting '%s'", line_for_trace(session.line).c_str());
    // Trimming has to come before the line break check, or the line's own ending could be taken
    // for a break inside it.
    trim_trailing_space(session);
    debug_log1("interpreting client --%s--", line_for_trace(session.line).c_str());
    const std::string_view word = command_word(session.line);
    if (word.empty()) {
        debug_log1("no command entered");
        send_line(session.client.get(), "%s", replies::no_command);
        return Next::read_command;
    }
    // A line break inside a command would let a lenient server read a second
    // command that the proxy never looked at.
    if (!is_safe_command_text(std::string_view(session.line, static_cast<std::size_t>(session.line_length)))) {
        debug_log1("line break inside command refused");
        send_line(session.client.get(), "%s", replies::bare_line_break);
        return Next::read_command;
    }
    return dispatch_command(session, word);
}

int end_dialogue(Session& session) {
    // A server amid its STARTTLS gets nothing more: the connection just ends.
    if (session.server_upgrade_pending) session.server.reset();
    session.let_client_go();
    if (session.server) session.settle_server();
    session.server.reset();
    debug_log1("child connection closed");
    debug_log3("send completely %d", session.quit_status);
    debug_log2("child connection closed");
    return session.quit_status;
}

}  // namespace

std::string_view command_word(const char* line) {
    while (is_blank(*line)) ++line;
    const char* end = line;
    while (*end && !is_blank(*end)) ++end;
    return std::string_view(line, static_cast<std::size_t>(end - line));
}

int Session::forward_line() { return send_line_raw(server.get(), std::string_view(line, static_cast<std::size_t>(line_length)), "\r\n"); }

int Session::forward_envelope_line(const EnvelopeLine& reading) {
    if (reading.reading != EnvelopeReading::read) return forward_line();
    std::vector<std::string> removed;
    const std::string_view whole(line, static_cast<std::size_t>(line_length));
    const std::string kept = keep_announced_parameters(whole, reading.parameters, server_extensions, removed);
    for (const auto& parameter : removed) debug_log1("parameter %s removed: not announced by the server", parameter.c_str());
    return send_line_raw(server.get(), kept, "\r\n");
}

int Session::relay_server_reply(std::string& final_line) { return read_reply(server.get(), client.get(), &final_line); }

void Session::reset_server_transaction() {
    send_line(server.get(), "RSET");
    // The reply is not awaited, so the client need not wait for it; settle_server reads one reply
    // for each count.
    ++owed_replies;
}

void Session::let_client_go() {
    // The place first: by the time the client sees its connection end, the
    // place is free for the next one.
    platform::release_session_slot();
    client.reset();
    if (!farewell) farewell.emplace(timeouts::server_farewell_seconds);
}

bool Session::passes_tls_through() {
    if (!tls_outbound_passthrough() || !relay_by_network || recipient_count != 0 || client_tls) return false;
    if (!server_outside_site) {
        const std::string reason = site_server_reason(record.relay_domains, server_address);
        if (!reason.empty()) debug_log1("TLS not passed through to %s: %s", server_address.c_str(), reason.c_str());
        server_outside_site = reason.empty();
    }
    return *server_outside_site;
}

void Session::settle_server() {
    // The count drops even when a read fails, so a lost server cannot keep this loop going.
    for (; owed_replies > 0; --owed_replies) skip_reply(server.get());
}

std::string line_for_trace(const char* line) {
    std::string text(line);
    const char* start = line;
    while (is_blank(*start)) ++start;
    if (strncasecmp(start, "AUTH", 4) != 0 || !is_blank(start[4])) return text;
    // Keep the command word and the mechanism; whatever follows may be a credential.
    std::size_t position = static_cast<std::size_t>(start - line) + 4;
    while (position < text.size() && is_smtp_space(text[position])) ++position;
    while (position < text.size() && !is_smtp_space(text[position])) ++position;
    std::size_t rest = position;
    while (rest < text.size() && is_smtp_space(text[rest])) ++rest;
    if (rest < text.size()) text.replace(position, std::string::npos, " ****");
    return text;
}

int handle_connection(int client_socket) {
    Session session;
    // The session owns the socket from here on, so it is closed on whichever path returns.
    session.client.reset(client_socket);
    if (set_up(session) != 0) return -1;
    while (run_command(session) == Next::read_command) {
    }
    return end_dialogue(session);
}

}  // namespace tarnwick
