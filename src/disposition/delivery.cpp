/*
 * Sends a captured mail from its spool file over SMTP, either as the DATA of a transaction the
 * caller already has open or as a copy over a new connection to a forward target. The forward
 * connects, reads the banner, greets, names sender and recipient, and then runs the same body
 * writer as the direct delivery. Each command's reply is read before the next command goes out, so
 * the steps can't be reordered. Header changes are gathered first and handed over before the first
 * spool line.
 */
#include "disposition/delivery.hpp"

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/timeouts.hpp"
#include "trace/trace_log.hpp"
#include "net/connect_timeout.hpp"
#include "net/mx_walk.hpp"
#include "disposition/spool_reader.hpp"
#include "disposition/mail_to_server.hpp"
#include "platform/unique_fd.hpp"
#include "net/data_line.hpp"
#include "net/line_io.hpp"
#include "net/server_extensions.hpp"
#include "net/server_reply.hpp"
#include "net/starttls.hpp"
#include "net/tls.hpp"
#include "platform/deadline.hpp"

namespace tarnwick {

namespace {

// Every reply is read whole, so that the next one answers the next command.
int read_reply_line(int server, char (&reply)[limits::line_buffer]) {
    return read_whole_reply(server, reply, sizeof reply);
}

// Where a forward goes: the listed server of a relay domain, else the
// domain's mail exchangers, else the domain's own address.
int connect_forward_target(const SessionPolicy& record, const std::string& domain) {
    for (const auto& entry : record.relay_domains)
        if (entry.domain == domain) return connect_timeout(entry.server.c_str(), network::smtp_port);
    MailServerWalk walk;
    return connect_mail_server(domain.c_str(), walk);
}

// True when a reply came at all; its code is not looked at here.
bool greet_plainly(int server) {
    char reply[limits::line_buffer];
    send_line(server, "%s", network::forward_helo);
    return read_reply_line(server, reply) >= 0;
}

// The greeting of a forward target. With TLS to servers on it is asked with
// EHLO whether it offers STARTTLS and upgraded where it does; one whose
// handshake fails gets a new connection in plain text. Without, "HELO AntiSpam".
bool greet_forward_target(UniqueFd& server) {
    if (!tls_server_leg_on()) return greet_plainly(server.get());
    char reply[limits::line_buffer];
    std::string lines;
    send_line(server.get(), "%s", network::forward_ehlo);
    const int length = read_whole_reply(server.get(), reply, sizeof reply, &lines);
    if (length < 0) return false;
    // A server that refuses EHLO is greeted again with HELO on the same connection. The final line
    // is judged because a reply may span several lines.
    if (!reply_begins_with(final_line_of(reply, length), "2")) return greet_plainly(server.get());
    ServerExtensions extensions;
    extensions.note_ehlo_reply(lines);
    if (!extensions.has("STARTTLS")) return true;
    switch (upgrade_to_tls(server.get())) {
        case TlsUpgrade::plain: return true;
        case TlsUpgrade::secured:
            // The handshake starts the SMTP session afresh, so the EHLO from before it no longer
            // counts and is sent again.
            send_line(server.get(), "%s", network::forward_ehlo);
            return read_reply_line(server.get(), reply) >= 0;
        case TlsUpgrade::broken: break;
    }
    // The argument is evaluated before reset() runs, so the peer is looked up while the old
    // descriptor is still held. The new connection opens with its own banner, which must be read
    // before HELO or it would be taken for HELO's reply. When no connection is made, server stays
    // empty and the caller has to test it.
    server.reset(connect_same_peer(server.get()));
    return server && read_reply_line(server.get(), reply) >= 0 && greet_plainly(server.get());
}

// The copy's transaction after the greeting; true when the server took the copy.
bool send_forward_copy(int server, const SessionPolicy& record, const std::string& prefix) {
    char reply[limits::line_buffer];
    debug_log1("from: <%s>", record.mail_from ? record.mail_from->c_str() : "");
    // A record without a sender ends the copy before any command of the transaction is sent.
    if (!record.mail_from || !is_safe_path_text(*record.mail_from)) return false;
    send_line(server, "MAIL FROM:<%s>", record.mail_from->c_str());
    if (read_reply_line(server, reply) < 0) return false;
    debug_log1("forward: <%s>", record.forward_to.c_str());
    if (!is_safe_path_text(record.forward_to)) return false;
    send_line(server, "RCPT TO:<%s>", record.forward_to.c_str());
    const int length = read_reply_line(server, reply);
    if (length < 0 || reply_begins_with(final_line_of(reply, length), "45")) return false;
    debug_log1("do_forward");
    const AuthenticationEdits authentication = authentication_edits(record);
    // Rewrite is on, so prefix becomes the copy's Subject whether or not the mail had one. No
    // marks are passed, so verdict marks already in the mail stay in the copy.
    return doDeliver(server, record, prefix, true, nullptr, nullptr, &authentication) == 1;
}

}  // namespace

int doDeliver(int server, const SessionPolicy& record, const std::string& subject, bool rewrite, std::string* refusal,
              const HeaderMarks* marks, const AuthenticationEdits* authentication) {
    // Opened before DATA is asked for, so a spool that can't be opened returns 0 without starting
    // the data phase.
    SpoolReader spool(record.spool_path);
    if (!spool) return 0;
    debug_log1("doDeliver: Data");
    if (!server_opened_data(server, refusal)) {
        debug_log1("doDeliver: DATA not accepted");
        return 0;
    }
    char reply[limits::line_buffer];
    OutgoingData data(server);
    MailToServer mail(data);
    HeaderEdits edits;
    if (marks) {
        edits.drop_client_marks = true;
        edits.marks = marks->lines;
    }
    // Must follow the assignment of marks above: add_to() appends its lines to edits.marks, and a
    // later assignment would wipe them out.
    if (authentication) authentication->add_to(edits);
    if (rewrite) {
        // The lambda holds subject by reference, which is sound because mail, which keeps it, ends
        // with this call. The old Subject text passed to it is ignored.
        edits.subject = [&subject](std::string_view) { return subject; };
        edits.add_subject = !record.has_subject;
    }
    mail.edit(std::move(edits));
    std::string_view line;
    while (spool.next(line)) mail.add_line(line);
    // The loop also stops on a read error, so this is asked before finish(); otherwise a mail cut
    // short would be ended as if whole.
    if (spool.failed()) {
        debug_log1("doDeliver: spool read fails");
        return 0;  // without the end of data: the server drops the transaction
    }
    mail.finish();
    // Keeps the trace line below from printing an unset buffer when no reply comes.
    reply[0] = '\0';
    std::string lines;
    const int length = read_whole_reply(server, reply, sizeof reply, &lines);
    debug_log1("end: %s", reply);
    if (length > 3 && reply[0] == '2') return 1;
    // With no reply at all, refusal keeps what it held before.
    if (refusal && length >= 0) *refusal = std::move(lines);
    return 0;
}

std::string recipient_prefix(const SessionPolicy& record, const std::string& subject, bool include) {
    std::string prefix;
    for (const auto& recipient : record.recipients) {
        prefix += prefix.empty() ? "<To: " : ", ";
        prefix += recipient.substr(0, recipient.find('@'));
    }
    prefix += "> ";
    if (include) prefix += subject;
    // The limit covers names and subject together, so a long recipient list pushes the subject
    // text out first.
    if (prefix.size() >= limits::subject_text) prefix.resize(limits::subject_text - 1);
    return prefix;
}

int doForward(const SessionPolicy& record, const std::string& subject, bool include) {
    debug_log2("doForward");
    const std::string prefix = recipient_prefix(record, subject, include);
    const auto at = record.forward_to.find('@');
    // Checked before the domain is taken: npos + 1 wraps to 0, which would make the whole address
    // the domain.
    if (at == std::string::npos) return -1;
    // A forward target that stalls costs the forward, never the mail's answer.
    const platform::StepDeadline forward_time(timeouts::forward_seconds);
    UniqueFd server(connect_forward_target(record, record.forward_to.substr(at + 1)));
    if (!server) return -1;
    char reply[limits::line_buffer];
    if (read_reply_line(server.get(), reply) < 0) return -1;
    const bool taken = greet_forward_target(server) && send_forward_copy(server.get(), record, prefix);
    // The greeting may have replaced the connection and failed to get a new one, which leaves
    // nothing to send QUIT on.
    if (!server) return -1;
    send_line(server.get(), "QUIT");
    reply[0] = '\0';
    // The result was settled before QUIT, so a missing or bad reply here doesn't turn a taken copy
    // into a failure.
    read_reply_line(server.get(), reply);
    debug_log1("quit: %s", reply);
    return taken ? 0 : -1;
}

}  // namespace tarnwick
