#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/replies.hpp"
#include "common/timeouts.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "events/shared_figures.hpp"
#include "policy/client_rates.hpp"
#include "policy/policy_loader.hpp"
#include "policy/relay_control.hpp"
#include "session/address_parsing.hpp"
#include "net/line_io.hpp"
#include "net/starttls.hpp"
#include "net/tls.hpp"
#include "session/replies.hpp"
#include "session/mail_log_entry.hpp"
#include "session/server_link.hpp"
#include "session/session.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t helo_argument_offset = 5;  // "EHLO " and "HELO "
constexpr const char* auth_cancel_line = "*";

void note_helo_name(Session& session) {
    if (static_cast<std::size_t>(session.line_length) > limits::max_helo_line) return;
    const std::size_t length = static_cast<std::size_t>(session.line_length);
    session.record.helo_name = length > helo_argument_offset ? std::string(session.line + helo_argument_offset) : std::string();
}

// Counts one refused recipient. True when this refusal ends the dialogue;
// otherwise the refusal costs a pause.
bool refusal_ends_dialogue(Session& session) {
    if (++session.rcpt_failures > limits::max_rcpt_failures) return true;
    sleep(timeouts::rcpt_failure_pause_seconds);
    return false;
}

void add_recipient(SessionPolicy& record, const std::string& address) {
    debug_log2("check_access 2");
    std::string entry;
    set_text(entry, address, limits::recipient_field);
    debug_log3("RCPT TO: %s", entry.c_str());
    if (std::find(record.recipients.begin(), record.recipients.end(), entry) == record.recipients.end())
        record.recipients.push_back(std::move(entry));
}

void deny_relay(Session& session, const std::string& address, const char* reply = replies::relay_denied) {
    send_line(session.client.get(), reply, address.c_str());
    if (!session.relay_denied) count_connection(ConnectionResult::refused_relay);
    session.relay_denied = true;
}

enum class Move { moved, sender_refused, lost };

// The first relay-domain recipient of a connection moves it to that domain's
// server, where the sender the first server accepted is given again.
Move move_to_domain_server(Session& session, const RelayDomain& entry, SenderReply& sender_reply) {
    send_line(session.server.get(), "QUIT");
    skip_reply(session.server.get());
    session.server.reset();
    session.server_address = entry.server;
    session.server_tls_failed = false;
    session.server.reset(reconnect_domain_server(session.record, entry, session.server_extensions, sender_reply));
    if (!session.server) return Move::lost;
    return sender_reply.accepted() ? Move::moved : Move::sender_refused;
}

// A RCPT outside a transaction that a server opened is never forwarded.
Next refuse_without_mail(Session& session) {
    debug_log3("RCPT without an accepted MAIL refused");
    send_line(session.client.get(), "%s", replies::need_mail);
    return Next::read_command;
}

// The domain's server refused the sender given again: the client gets that
// refusal for its recipient, and its transaction is gone with the first
// server. The session stays on the domain's server.
Next refuse_moved_sender(Session& session, const SenderReply& sender_reply, const std::string& address) {
    debug_log3("[%s] sender refused by the domain's server: %s\n", address.c_str(), sender_reply.final_line.c_str());
    ++session.recipient_count;
    session.transaction_open = false;
    const bool refusal = reply_begins_with(sender_reply.final_line, "45");
    if (refusal ? send_line_raw(session.client.get(), sender_reply.lines, "") != 0
                : send_line(session.client.get(), "%s", replies::sender_not_taken) != 0)
        debug_log1("read_reply->send 1 failed!");
    return refusal_ends_dialogue(session) ? Next::end_dialogue : Next::read_command;
}

// A local part holding "%" or "!" names a route onwards (the percent hack,
// a bang path) that a site's server may honour: for a client that may not
// relay such a recipient is relaying, unless the operator allows it.
bool is_routed_recipient(const std::string& address) {
    const std::string_view local_part = std::string_view(address).substr(0, address.rfind('@'));
    return local_part.find_first_of("%!") != std::string_view::npos;
}

Next relay_domain_recipient(Session& session, const RelayDomain& entry, const EnvelopeLine& reading,
                            const std::string& address) {
    if (!session.record.relay_ok && !process_values.allow_routed_recipients && is_routed_recipient(address)) {
        debug_log3("[%s] routed recipient refused to a client that may not relay\n", address.c_str());
        deny_relay(session, address, replies::routed_recipient_denied);
        return Next::read_command;
    }
    if (session.recipient_count == 0) {
        // A transaction whose sender the proxy could not read has nothing to give again.
        if (!session.record.mail_from) return refuse_without_mail(session);
        SenderReply sender_reply;
        switch (move_to_domain_server(session, entry, sender_reply)) {
            case Move::lost: debug_log3("reconnect server fails\n"); return Next::end_dialogue;
            case Move::sender_refused: return refuse_moved_sender(session, sender_reply, address);
            case Move::moved: break;
        }
    }
    ++session.recipient_count;
    session.forward_envelope_line(reading);
    std::string reply;
    if (session.relay_server_reply(reply) != 0) {
        deny_relay(session, address);
        debug_log3("[%s] server fails\n", address.c_str());
        return refusal_ends_dialogue(session) ? Next::end_dialogue : Next::read_command;
    }
    if (reply_begins_with(reply, "45")) {
        debug_log3("[%s] server no user %s\n", address.c_str(), reply.c_str());
        return refusal_ends_dialogue(session) ? Next::end_dialogue : Next::read_command;
    }
    session.rcpt_failures = 0;
    session.record.domain_rcpt_ok = 1;
    ++session.mail_recipients;
    add_recipient(session.record, address);
    return Next::read_command;
}

Next other_recipient(Session& session, const EnvelopeLine& reading, const std::string& address) {
    if (!session.record.relay_ok) {
        deny_relay(session, address);
        return Next::read_command;
    }
    session.forward_envelope_line(reading);
    std::string reply;
    if (session.relay_server_reply(reply) != 0) {
        if (refusal_ends_dialogue(session)) return Next::end_dialogue;
        deny_relay(session, address);
        debug_log3("[%s] relay fails\n", address.c_str());
        return Next::read_command;
    }
    if (reply_begins_with(reply, "45")) return refusal_ends_dialogue(session) ? Next::end_dialogue : Next::read_command;
    session.rcpt_failures = 0;
    ++session.recipient_count;
    ++session.mail_recipients;
    add_recipient(session.record, address);
    return Next::read_command;
}

// An RCPT line without a usable TO argument is relayed with the server's reply.
Next unqualified_recipient(Session& session) {
    session.forward_line();
    std::string reply;
    if (session.relay_server_reply(reply) != 0) {
        debug_log1("RCPT read_line");
        return Next::end_dialogue;
    }
    return Next::read_command;
}

// A continuation line as the client sent it, without the bare LF that may
// have ended it (a lenient server would read an extra empty line).
std::string_view continuation_text(const char* line, int length) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// A continuation line with a line break inside would reach a lenient server
// as two lines: it is refused, and the server's half-done exchange cancelled.
Next cancel_auth(Session& session) {
    debug_log1("line break inside AUTH continuation refused");
    send_line(session.client.get(), "%s", replies::bare_line_break);
    send_line(session.server.get(), "%s", auth_cancel_line);
    skip_reply(session.server.get());
    return Next::read_command;
}

// A credential given under TLS never leaves the appliance in plain text: a
// client under TLS (or about to be, for the reply it gets after STARTTLS)
// is offered AUTH only when the server connection carries TLS too.
bool auth_may_be_offered(const Session& session, bool client_under_tls) {
    return !client_under_tls || tls_active(session.server.get());
}

// The client's EHLO line once more, to the server.
int send_ehlo_again(Session& session, const std::string& ehlo_line) {
    return send_line_raw(session.server.get(), ehlo_line, "\r\n");
}

// A server whose TLS handshake failed is spoken to again in plain text on a
// new connection, greeted as the client greeted it: a broken TLS server
// never costs a mail.
int reconnect_without_tls(Session& session, const std::string& ehlo_line, EhloReply& reply) {
    session.server_tls_failed = true;
    session.server.reset(smtp_server_reconnect(session.record, session.server_address));
    if (!session.server || skip_reply(session.server.get()) != 0) return -1;
    send_ehlo_again(session, ehlo_line);
    return read_ehlo_reply(session.server.get(), reply, session.server_extensions);
}

// What became of a server's STARTTLS, carried on: greeted again over TLS,
// or in plain text on a new connection when the handshake failed.
int after_upgrade(Session& session, TlsUpgrade upgrade, const std::string& ehlo_line, EhloReply& reply) {
    switch (upgrade) {
        case TlsUpgrade::plain: return 0;
        case TlsUpgrade::secured:
            send_ehlo_again(session, ehlo_line);
            return read_ehlo_reply(session.server.get(), reply, session.server_extensions);
        case TlsUpgrade::broken: break;
    }
    return reconnect_without_tls(session, ehlo_line, reply);
}

bool server_upgrade_wanted(const Session& session, const EhloReply& reply) {
    return tls_server_leg_on() && !reply.refused() && session.server_extensions.has("STARTTLS") &&
           !tls_active(session.server.get()) && !session.server_tls_failed;
}

// With TLS to servers on, a server that offers STARTTLS is upgraded before
// the client sees its reply; the client then gets the reply to its EHLO as
// given over TLS. -1 when the server link was lost.
int secure_server_link(Session& session, EhloReply& reply) {
    if (!server_upgrade_wanted(session, reply)) return 0;
    const std::string ehlo_line(session.line, static_cast<std::size_t>(session.line_length));
    return after_upgrade(session, upgrade_counted(session.server.get()), ehlo_line, reply);
}

// A client that is offered the proxy's STARTTLS gets its reply to EHLO as
// the server gave it in plain text, at once, and the server's STARTTLS goes
// out with it: the client's own STARTTLS and handshake then take place while
// the server answers, instead of after it.
bool start_upgrade_beside_client(Session& session, const EhloReply& reply) {
    if (!tls_client_leg_on() || session.client_tls || !server_upgrade_wanted(session, reply)) return false;
    if (!send_starttls(session.server.get())) return false;
    session.client_ehlo_line.assign(session.line, static_cast<std::size_t>(session.line_length));
    session.server_upgrade_pending = true;
    return true;
}

// After STARTTLS the client greets again; the server's session is unchanged
// (a second greeting there would reset it, or be refused), so the proxy
// answers from what it already holds.
bool answer_greeting_after_tls(Session& session, bool ehlo) {
    if (!session.greeting_after_tls) return false;
    session.greeting_after_tls = false;
    if (session.client_ehlo_text.empty()) return false;
    note_helo_name(session);
    if (ehlo) {
        send_line_raw(session.client.get(), session.client_ehlo_text, "");
        session.record.ehlo_used = 1;
    } else {
        send_line(session.client.get(), "%s", replies::helo_after_tls);
        session.record.ehlo_used = 0;
    }
    return true;
}

// The client's STARTTLS goes to the server; once the server agrees, the
// connection's bytes are carried both ways unchanged: the TLS session is
// the client's and the server's, and the proxy sees no command after it.
Next pass_tls_through(Session& session) {
    debug_log1("starttls passed through to the server");
    session.forward_line();
    std::string reply;
    if (session.relay_server_reply(reply) != 0) return Next::end_dialogue;
    if (!reply_begins_with(reply, "2")) return Next::read_command;
    // What either side sent in plain text before the handshake is no part of it.
    drop_buffered_input(session.client.get());
    drop_buffered_input(session.server.get());
    const SpliceCounts counts =
        splice_connections(session.client.get(), session.server.get(), static_cast<int>(timeouts::line_read_seconds),
                           timeouts::splice_total_seconds);
    debug_log1("TLS passed through: %llu bytes from the client, %llu from the server; ended: %s", counts.from_first,
               counts.from_second, counts.ended_by);
    log_spliced_session(session, counts.from_first);
    session.quit_status = 0;
    return Next::end_dialogue;
}

}  // namespace

Next on_ehlo(Session& session) {
    debug_log1("ehlo received");
    if (answer_greeting_after_tls(session, true)) return Next::read_command;
    note_helo_name(session);
    session.forward_line();
    EhloReply reply;
    if (read_ehlo_reply(session.server.get(), reply, session.server_extensions) != 0) return Next::read_command;
    // A client whose TLS goes through to the server gets the server's STARTTLS:
    // the proxy then neither offers its own nor upgrades the server link.
    const bool passes_through = session.passes_tls_through();
    if (!passes_through && !start_upgrade_beside_client(session, reply) && secure_server_link(session, reply) != 0)
        return Next::end_dialogue;
    const bool offer_starttls =
        passes_through ? session.server_extensions.has("STARTTLS") : tls_client_leg_on() && !session.client_tls;
    const std::string text = client_ehlo_reply(reply, offer_starttls, auth_may_be_offered(session, session.client_tls));
    if (send_line_raw(session.client.get(), text, "") != 0) {
        debug_log1("read_reply->send 1 failed!");
        return Next::read_command;
    }
    if (reply.refused()) return Next::read_command;
    session.record.ehlo_used = 1;
    if (tls_client_leg_on()) session.client_ehlo_text = client_ehlo_reply(reply, false, auth_may_be_offered(session, true));
    return Next::read_command;
}

Next on_helo(Session& session) {
    debug_log1("helo received");
    if (answer_greeting_after_tls(session, false)) return Next::read_command;
    note_helo_name(session);
    session.forward_line();
    session.server_extensions.clear();
    if (read_reply(session.server.get(), session.client.get()) != 0) return Next::end_dialogue;
    session.record.ehlo_used = 0;
    return Next::read_command;
}

Next on_quit(Session& session) {
    debug_log1("quit received");
    session.quit_status = 0;
    debug_log3("QUIT command");
    session.forward_line();
    send_line(session.client.get(), "%s", replies::quit);
    session.let_client_go();
    session.settle_server();
    skip_reply(session.server.get());
    return Next::end_dialogue;
}

namespace {

// A MAIL or RCPT line whose path cannot be read for certain is the proxy's
// to refuse: a server might read another address in it than the proxy did.
Next refuse_unreadable_path(Session& session, const char* reply) {
    debug_log3("path unreadable, line refused: %s", session.line);
    send_line(session.client.get(), "%s", reply);
    return Next::read_command;
}

// The rates are for clients that may not relay: a relaying client (by its
// network, or once a server took its AUTH) is the site's own.
bool rate_applies(const Session& session, unsigned rate) {
    return rate != 0 && !session.record.relay_ok && session.client_key;
}

// Whether this MAIL takes the client over its mails a minute; a MAIL within
// it is counted.
bool over_mail_rate(const Session& session) {
    RateTables* tables = rate_tables();
    if (!tables || !rate_applies(session, process_values.rate_mails)) return false;
    return !tables->mails.take(*session.client_key, process_values.rate_mails, std::time(nullptr));
}

Next refuse_for_mail_rate(Session& session) {
    debug_log1("client %s over its rate of %u mails a minute: MAIL refused", session.record.client_ip.c_str(),
               process_values.rate_mails);
    send_line(session.client.get(), "%s", replies::mail_rate_exceeded);
    count_rate_refusal(RateLimit::mails);
    return Next::read_command;
}

// The mail already has as many recipients as one mail may: this one is
// refused for now (the client sends it in a mail of its own), the others stay.
bool over_recipient_limit(const Session& session) {
    return rate_applies(session, process_values.rate_recipients) &&
           session.mail_recipients >= process_values.rate_recipients;
}

Next refuse_recipient_over_limit(Session& session) {
    debug_log1("mail from %s at its %u recipients: RCPT refused", session.record.client_ip.c_str(),
               process_values.rate_recipients);
    send_line(session.client.get(), "%s", replies::too_many_recipients);
    count_rate_refusal(RateLimit::recipients);
    return Next::read_command;
}

}  // namespace

Next on_mail(Session& session) {
    debug_log3("MAIL Command");
    const EnvelopeLine reading = read_envelope_line(session.line, EnvelopeCommand::mail);
    if (reading.reading == EnvelopeReading::unreadable) return refuse_unreadable_path(session, replies::bad_sender_syntax);
    // The sender is given again in commands of the proxy's own (to a relay
    // domain's server, for a forwarded copy, in the sender check), where
    // angle brackets inside it would end the path early for many a server.
    if (reading.reading == EnvelopeReading::read && !is_safe_path_text(reading.address))
        return refuse_unreadable_path(session, replies::bad_sender_syntax);
    if (over_mail_rate(session)) return refuse_for_mail_rate(session);
    session.forward_envelope_line(reading);
    debug_log3("mail from: %s %s", session.record.client_ip.c_str(), session.line);
    std::string reply;
    if (session.relay_server_reply(reply) != 0) return Next::end_dialogue;
    // A refused MAIL changes nothing: a transaction open before it stays
    // open at the server, with its sender and recipients.
    if (!reply_begins_with(reply, "2")) return Next::read_command;
    session.transaction_open = true;
    session.mail_recipients = 0;
    reset_for_mail(session.record);
    if (reading.reading != EnvelopeReading::read) return Next::read_command;
    session.record.mail_from = reading.address;
    debug_log3("MAIL FROM:[%s]", session.record.mail_from->c_str());
    return Next::read_command;
}

Next on_rcpt(Session& session) {
    debug_log3("RCPT command '%s'", session.line);
    if (!session.transaction_open) return refuse_without_mail(session);
    const EnvelopeLine reading = read_envelope_line(session.line, EnvelopeCommand::rcpt);
    if (reading.reading == EnvelopeReading::other_line) return unqualified_recipient(session);
    if (reading.reading == EnvelopeReading::unreadable) return refuse_unreadable_path(session, replies::bad_recipient_syntax);
    if (over_recipient_limit(session)) return refuse_recipient_over_limit(session);
    std::string address = reading.address;
    debug_log3("rcpt: [%s]", address.c_str());
    if (const RelayDomain* entry = match_relay_domain(session.record.relay_domains, address))
        return relay_domain_recipient(session, *entry, reading, address);
    return other_recipient(session, reading, address);
}

Next on_auth(Session& session) {
    debug_log1("authentication");
    if (!auth_may_be_offered(session, session.client_tls)) {
        debug_log1("AUTH under TLS refused: the server connection is not encrypted");
        send_line(session.client.get(), "%s", replies::auth_needs_encryption);
        return Next::read_command;
    }
    std::string_view current(session.line, static_cast<std::size_t>(session.line_length));
    char client_line[limits::line_buffer];
    for (;;) {
        send_line_raw(session.server.get(), current, "\r\n");
        std::string text;
        if (session.relay_server_reply(text) != 0) {
            debug_log1("read_line auth fails");
            return Next::read_command;
        }
        if (reply_begins_with(text, "2")) {
            ++session.recipient_count;
            debug_log1("auth succeed");
            session.record.relay_ok = 1;
            return Next::read_command;
        }
        if (reply_begins_with(text, "45")) {
            debug_log1("auth fails");
            session.record.relay_ok = 0;
            return Next::read_command;
        }
        const int client_length = read_line(session.client.get(), client_line, sizeof client_line);
        if (client_length < 0) {
            debug_log1("read_line auth fails");
            return Next::read_command;
        }
        current = continuation_text(client_line, client_length);
        if (!is_safe_command_text(current)) return cancel_auth(session);
    }
}

// The proxy offers no CHUNKING: a BDAT chunk would carry mail content that
// the proxy reads as command lines past the capture and the scanners.
Next on_bdat(Session& session) {
    debug_log1("BDAT refused");
    send_line(session.client.get(), "%s", replies::bdat_refused);
    return Next::read_command;
}

// STARTTLS is the proxy's own when it offers TLS to clients: the command
// never reaches the server, and whatever the client sent behind it before
// the handshake is dropped unread. Without a certificate it is relayed like
// any other command.
Next on_starttls(Session& session) {
    if (session.passes_tls_through() && session.server_extensions.has("STARTTLS")) return pass_tls_through(session);
    if (!tls_client_leg_on()) return on_other_command(session);
    debug_log1("starttls received");
    const int client = session.client.get();
    if (session.client_tls) {
        send_line(client, "%s", replies::tls_already_active);
        return Next::read_command;
    }
    if (session.transaction_open) {
        send_line(client, "%s", replies::tls_in_transaction);
        return Next::read_command;
    }
    // Trailing blanks are gone: anything after the word is an argument, which STARTTLS has none of.
    const std::string_view word = command_word(session.line);
    if (word.data() + word.size() != session.line + session.line_length) {
        send_line(client, "%s", replies::tls_no_parameters);
        return Next::read_command;
    }
    send_line(client, "%s", replies::tls_ready);
    drop_buffered_input(client);
    const bool secured = tls_accept(client);
    count_tls_handshake(TlsLeg::client, secured);
    if (!secured) {
        debug_log1("TLS handshake with the client failed");
        return Next::end_dialogue;
    }
    debug_log1("TLS with the client started");
    session.forget_before_tls();
    session.client_tls = true;
    session.greeting_after_tls = true;
    return session.finish_server_upgrade() == 0 ? Next::read_command : Next::end_dialogue;
}

void Session::forget_before_tls() {
    reset_for_mail(record);
    record.helo_name.clear();
    record.ehlo_used = 0;
    record.relay_ok = relay_by_network ? 1 : 0;
}

int Session::finish_server_upgrade() {
    if (!server_upgrade_pending) return 0;
    server_upgrade_pending = false;
    EhloReply reply;
    const int result = after_upgrade(*this, finish_upgrade_counted(server.get()), client_ehlo_line, reply);
    // A server that refused STARTTLS after all leaves the reply the client had.
    if (result == 0 && !reply.lines.empty() && !reply.refused())
        client_ehlo_text = client_ehlo_reply(reply, false, auth_may_be_offered(*this, true));
    return result;
}

Next on_other_command(Session& session) {
    debug_log1("default received");
    session.forward_line();
    return read_reply(session.server.get(), session.client.get()) == 0 ? Next::read_command : Next::end_dialogue;
}

}  // namespace tarnwick
