// The DATA branch: a mail with an accepted relay-domain recipient is captured
// to a spool file, scanned and dispatched by the proxy; any other mail, and a
// captured mail that grows too large or already carries the gateway header,
// passes straight through to the real server.
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/replies.hpp"
#include "common/timeouts.hpp"
#include "events/event_report.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "disposition/dispatch.hpp"
#include "disposition/mail_to_server.hpp"
#include "disposition/spool_reader.hpp"
#include "scan/sender_authentication.hpp"
#include "scan/spam_check.hpp"
#include "scan/virus_check.hpp"
#include "session/address_parsing.hpp"
#include "session/data_command.hpp"
#include "session/mail_log_entry.hpp"
#include "net/data_line.hpp"
#include "net/line_io.hpp"
#include "session/replies.hpp"
#include "session/session.hpp"
#include "session/scan_view.hpp"
#include "session/spool_file.hpp"
#include "platform/deadline.hpp"
#include "support/valid_host.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view subject_field = "Subject";
constexpr std::string_view end_of_data = ".";

// A mail is captured or passed through; a captured mail whose spool file
// could not be written whole is read to its end and refused.
enum class DataMode { capture, pass_through, discard };

// How a captured mail ended for its client.
enum class MailAnswer { accepted, refused, server_lost };

struct DataPhase {
    Session& session;
    DataMode mode;
    std::time_t keepalive_mark;
    SpoolFile spool;
    SpoolFile scan_view;         // the mail as its recipient gets it, when that differs
    bool view_differs = false;   // a stored line reads differently for the recipient
    bool in_header = true;       // no empty line has ended the header section yet
    HeaderReading subject_reading;  // the header as the server reads it, for its first Subject
    OutgoingData outgoing;
    MailToServer to_server;
    const bool captured_from_start;
    platform::Clock::time_point final_dot;
    SenderAuthentication authentication;  // SPF, DKIM and DMARC, run beside the scanners
    std::string reply;           // the final reply line the client got for the mail

    DataPhase(Session& s, DataMode m)
        : session(s), mode(m), keepalive_mark(std::time(nullptr)), outgoing(s.server.get()), to_server(outgoing),
          captured_from_start(m == DataMode::capture) {}
    SessionPolicy& record() { return session.record; }
    int server() const { return session.server.get(); }
    // The proxy's own final reply for the mail.
    void answer(const char* text) {
        send_line(session.client.get(), "%s", text);
        reply = text;
    }
    // The mail's one record in the mail log.
    void log() const {
        const char* road = !captured_from_start          ? "passed"
                           : mode != DataMode::pass_through ? "captured"
                           : session.record.oversize      ? "oversize"
                                                          : "gateway";
        log_mail(session, road, reply, final_dot);
    }
};

// The first Subject field of the header as the server reads it gives the
// mail's subject (its first line, without one blank right after the colon,
// up to a NUL byte): the field that the delivery tags.
void note_subject(DataPhase& phase, std::string_view line) {
    SessionPolicy& record = phase.record();
    if (record.has_subject || !phase.subject_reading.in_header()) return;
    ServerLines lines(line);
    ServerLine piece;
    while (lines.next(piece)) {
        const MailPlace place = phase.subject_reading.place(piece.text);
        if (place != MailPlace::field || !is_field_named(piece.text, subject_field)) continue;
        const std::string_view value = field_value(piece.text);
        record.subject = std::string(value.substr(0, value.find('\0')));
        record.has_subject = 1;
        return;
    }
}

// A waiting server gets a NOOP once more than 30 seconds have passed.
void keep_server_alive(DataPhase& phase) {
    if (std::time(nullptr) - phase.keepalive_mark <= timeouts::keepalive_seconds) return;
    send_line(phase.server(), "NOOP");
    skip_reply(phase.server());
    phase.keepalive_mark = std::time(nullptr);
}

// Starts DATA at the real server; true when the client may send the content.
bool start_pass_through(Session& session, Next& next) {
    debug_log1("header_mail_size >= MAX_MAIL_SIZE");
    session.forward_line();
    std::string reply;
    if (session.relay_server_reply(reply) != 0) {
        debug_log1("DATA read_line");
        next = Next::end_dialogue;
        return false;
    }
    next = Next::read_command;
    // Only a 3xx reply opens the data phase; after any other the content
    // would reach the server as commands.
    return reply_begins_with(reply, "3");
}

// Whether spamd will be asked about the mails of this connection.
bool asks_spamd(const SessionPolicy& record) { return record.spam_check && record.spamd_check; }

bool start_capture(DataPhase& phase) {
    Session& session = phase.session;
    send_line(session.client.get(), "%s", replies::data_capture);
    // The client's name for spamd is looked up while the client sends its mail.
    if (asks_spamd(session.record)) session.client_name.start(session.record.client_ip);
    if (!process_values.spool_usable || !phase.spool.create(paths::spool_dir)) {
        debug_log1("Initial tempfile fails");
        return false;
    }
    phase.record().spool_path = phase.spool.path();
    set_current_spool_path(phase.spool.path().c_str());
    return true;
}

// A line ended by a bare line feed is stored without it: the spool's own line
// feed ends it, and a second one would add an empty line to the mail.
std::string_view spool_text(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// A spool file that lost a line is never scanned, sent on or acknowledged.
void give_up_spool(DataPhase& phase) {
    debug_log3("spool write fails: %s", std::strerror(phase.spool.error()));
    phase.spool.remove();
    set_current_spool_path("");
    phase.mode = DataMode::discard;
}

// The gateway header marks a mail that another gateway of the site has
// already cleaned. Its text is no secret (every appliance without an id file
// has the same one), so it only counts in the header section of a mail from a
// client that may relay; from anyone else it is content like any other line.
bool carries_gateway_header(const DataPhase& phase, std::string_view line) {
    const char* header = process_values.gateway_header;
    if (std::strncmp(line.data(), header, std::strlen(header)) != 0) return false;
    if (phase.in_header && phase.session.record.relay_ok) return true;
    debug_log3("gateway header line %s: scanned as content",
               phase.in_header ? "from a client that may not relay" : "in the body");
    return false;
}

void capture_line(DataPhase& phase, std::string_view line, bool& switch_now) {
    SessionPolicy& record = phase.record();
    const std::string_view stored = spool_text(line);
    if (phase.spool.write_line(stored) != 0) {
        give_up_spool(phase);
        return;
    }
    if (!phase.view_differs && differs_for_recipient(stored)) phase.view_differs = true;
    bool switched = false;
    if (carries_gateway_header(phase, line)) {
        record.domain_rcpt_ok = 0;
        switch_now = switched = true;
    }
    if (stored.empty()) phase.in_header = false;
    if (record.mail_size >= record.max_mail_size) {
        debug_log1("oversize: %d %d", static_cast<int>(record.mail_size), static_cast<int>(record.max_mail_size));
        record.oversize = 1;
        record.virus_size_skipped = record.virus_check;
        record.spam_size_skipped = record.spam_check;
        if (!switched) switch_now = true;
    }
    if (!switch_now) keep_server_alive(phase);
}

// Moves a mail that was being captured to the real server after all.
bool switch_to_pass_through(DataPhase& phase) {
    if (phase.spool.close() != 0) {
        give_up_spool(phase);
        return true;
    }
    // The client's own verdict marks never reach the server beside an unscanned mark.
    const bool filter_marks = process_values.verdict_marks_in_header && phase.record().oversize;
    if (!resend_spool(phase.server(), phase.record(), phase.to_server, filter_marks)) {
        phase.spool.remove();
        return false;
    }
    phase.mode = DataMode::pass_through;
    return true;
}

void pass_line(DataPhase& phase, std::string_view line) {
    phase.to_server.add_line(line);
    if (!input_pending(phase.session.client.get())) phase.to_server.flush();
}

// A line longer than the reader keeps comes in pieces. A piece that goes on
// with such a line was not sent as a line of its own, so a lone "." there is
// content, not the end of data (taking it as the end would acknowledge a cut
// mail and read the rest of the content as commands).
bool is_cut_piece(std::string_view piece) { return piece.size() == limits::line_keep && piece.back() != '\n'; }

// Reads the client's data up to its own end of data; false when the dialogue ends.
bool read_data(DataPhase& phase) {
    char line[limits::line_buffer];
    bool continued = false;
    for (;;) {
        const int length = read_line(phase.session.client.get(), line, sizeof line);
        if (length < 0) {
            debug_log3("read_line end.");
            phase.spool.remove();
            return false;
        }
        const std::string_view text(line, static_cast<std::size_t>(length));
        if (text == end_of_data && !continued) return true;
        continued = is_cut_piece(text);
        note_subject(phase, text);
        phase.record().mail_size += static_cast<std::uint32_t>(length) + 1;
        if (phase.mode == DataMode::pass_through) {
            pass_line(phase, text);
            continue;
        }
        if (phase.mode == DataMode::discard) continue;
        bool switch_now = false;
        capture_line(phase, text, switch_now);
        if (switch_now && !switch_to_pass_through(phase)) return false;
    }
}

// The client's reverse name for the Received line spamd reads: the lookup
// started with the capture has had the mail's whole capture for its waits.
void note_client_name(Session& session) {
    SessionPolicy& record = session.record;
    record.client_name = session.client_name.name();
    debug_log3("reverse name of %s: %s", record.client_ip.c_str(),
               record.client_name.empty() ? "none confirmed" : record.client_name.c_str());
}

// A check that is on but leaves the mail alone for its size says so.
void run_scans(Session& session, SenderAuthentication& authentication) {
    SessionPolicy& record = session.record;
    if (record.virus_check && record.mail_size <= record.virus_scan_size) {
        record.virus_scanned = 1;
        scan_virus(record);
    } else if (record.virus_check) {
        record.virus_size_skipped = 1;
    }
    if (!record.is_virus && record.spam_check && record.mail_size <= record.spam_scan_size) {
        record.spam_scored = 1;
        if (asks_spamd(record)) note_client_name(session);
        check_spam(record, authentication);
    } else if (!record.is_virus && record.spam_check) {
        record.spam_size_skipped = 1;
    }
    debug_log3("virus: %d spam_enable: %d\n", static_cast<int>(record.is_virus), static_cast<int>(record.is_spam));
}

// The scanners read the mail as its recipient gets it: a second file only
// when a stored line reads differently. False when that file cannot be
// made: the scanners then have nothing to read, which is a failed scan.
bool prepare_scan_view(DataPhase& phase) {
    if (!phase.view_differs) return true;
    SessionPolicy& record = phase.record();
    if (write_scan_view(record.spool_path, paths::spool_dir, phase.scan_view)) {
        record.scan_path = phase.scan_view.path();
        return true;
    }
    debug_log3("scan view fails: %s", std::strerror(errno));
    record.note_failed_scan("scan view");
    return false;
}

// The last line of a reply held as CR LF lines.
std::string final_line_of_reply(std::string_view lines) {
    if (lines.size() >= 2) lines.remove_suffix(2);
    const std::size_t start = lines.rfind("\r\n");
    return std::string(start == std::string_view::npos ? lines : lines.substr(start + 2));
}

// A reply the client may be given for its mail: a whole refusal, its final
// line 4xx or 5xx.
bool is_refusal(std::string_view reply_lines) { return reply_begins_with(final_line_of_reply(reply_lines), "45"); }

// The client's answer when dispatch did not pass the mail on.
MailAnswer answer_undelivered(DataPhase& phase, int result) {
    const int client = phase.session.client.get();
    const std::string& refusal = phase.record().delivery_reply;
    if (result == dispatch_not_passed_on || result == dispatch_not_stored) {
        phase.answer(result == dispatch_not_stored ? replies::quarantine_failed : replies::forward_failed);
        return MailAnswer::refused;
    }
    debug_log3("send server fails");
    // The server's own refusal is the client's: a 5xx stays permanent, a 4xx temporary.
    if (is_refusal(refusal)) {
        send_line_raw(client, refusal, "");
        phase.reply = final_line_of_reply(refusal);
        return MailAnswer::refused;
    }
    // No answer from the server: it may or may not have the mail, so the
    // client keeps it and tries again later.
    phase.answer(replies::delivery_unconfirmed);
    return MailAnswer::server_lost;
}

// Under enforce, a From: domain whose DMARC policy asks for a failing mail
// to be rejected has it refused at the end of data (a virus keeps its own
// handling): the client's server then bounces it, and nothing is passed on
// or stored. The domain is named only as a host name (the checks found
// its record under that name); any other text is not sent to the client.
bool refused_by_dmarc(DataPhase& phase) {
    const SessionPolicy& record = phase.record();
    const DmarcOutcome& dmarc = record.authentication.dmarc;
    if (process_values.authentication != AuthenticationMode::enforce || record.is_virus ||
        dmarc.result != AuthResult::fail || dmarc.applied != DmarcPolicy::reject)
        return false;
    const bool named = dmarc.from_domain.size() < limits::host_name &&
                       dmarc.from_domain.find('\0') == std::string::npos && valid_hostname(dmarc.from_domain.c_str(), 0);
    const std::string domain = named ? dmarc.from_domain : std::string("its From: domain");
    debug_log3("mail refused: dmarc fail (p=reject) %s", domain.c_str());
    char text[limits::line_buffer];
    std::snprintf(text, sizeof text, replies::dmarc_rejected, domain.c_str());
    phase.answer(text);
    return true;
}

// Scans, dispatch and the client's answer of a mail captured to its end.
// Every step after the client's final dot keeps to its share of the mail's
// time, so that the client has its answer long before it gives up and sends
// the mail again.
MailAnswer finish_captured_mail(DataPhase& phase) {
    SessionPolicy& record = phase.record();
    const auto final_dot = phase.final_dot;
    if (!record.oversize && record.domain_rcpt_ok && prepare_scan_view(phase)) {
        phase.authentication.start(record);
        const platform::StepDeadline scans(final_dot + std::chrono::seconds(timeouts::scan_budget_seconds));
        run_scans(phase.session, phase.authentication);
        phase.authentication.finish(record);  // when the spam check did not take it
    }
    if (refused_by_dmarc(phase)) return MailAnswer::refused;
    if (!record.failed_scan.empty() && process_values.defer_unscanned) {
        debug_log3("mail refused: %s failed", record.failed_scan.c_str());
        phase.answer(replies::unscanned_deferred);
        return MailAnswer::refused;
    }
    const platform::StepDeadline disposition(final_dot + std::chrono::seconds(timeouts::dispatch_budget_seconds));
    keep_server_alive(phase);
    const int result = dispatch_verdict(phase.server(), record);
    if (result != 1) {
        phase.spool.remove();
        return answer_undelivered(phase, result);
    }
    debug_log3("send data completely");
    phase.answer(replies::mail_accepted);
    keep_server_alive(phase);
    return MailAnswer::accepted;
}

// The client is told to try again later; the server's transaction is reset.
void refuse_unstored_mail(DataPhase& phase) {
    phase.answer(replies::spool_write_failed);
    phase.log();
    phase.session.reset_server_transaction();
    debug_log3("end...");
}

bool finish_data(DataPhase& phase) {
    phase.final_dot = platform::Clock::now();
    debug_log3("data completely");
    if (phase.mode == DataMode::capture && phase.spool.close() != 0) give_up_spool(phase);
    if (phase.mode == DataMode::discard) {
        refuse_unstored_mail(phase);
        return true;
    }
    phase.spool.make_readable();
    SessionPolicy& record = phase.record();
    MailAnswer answer = MailAnswer::accepted;
    if (phase.mode == DataMode::pass_through) {
        phase.to_server.finish();
        if (read_reply(phase.server(), phase.session.client.get(), &phase.reply) != 0) {
            phase.spool.remove();
            return false;
        }
        phase.log();
    } else {
        answer = finish_captured_mail(phase);
        phase.scan_view.remove();
        phase.log();
        if (answer == MailAnswer::server_lost) return false;
    }
    if (answer == MailAnswer::accepted && (record.domain_rcpt_ok || record.oversize)) report_recipients(record);
    phase.spool.remove();
    set_current_spool_path("");
    phase.session.reset_server_transaction();
    debug_log3("end...");
    return true;
}

}  // namespace

int resend_spool(int server, const SessionPolicy& record, MailToServer& out, bool marks_in_header) {
    SpoolReader spool(record.spool_path);
    if (!spool || !server_opened_data(server)) return 0;
    // With the verdict in header lines the Subject keeps its text; an
    // oversized mail says at its top that it went on unscanned.
    HeaderEdits edits;
    if (marks_in_header) {
        edits.drop_client_marks = true;
        if (record.oversize) edits.marks.push_back(unscanned_mark_line(Unscanned::size));
    } else if (!record.oversize_tag.empty()) {
        edits.subject = [&tag = record.oversize_tag](std::string_view value) { return tag + " " + std::string(value); };
    }
    // The mail was not checked, but the client's fields that claim the
    // proxy's authserv-id still never reach the server.
    authentication_edits(record, false).add_to(edits);
    out.edit(std::move(edits));
    std::string_view line;
    while (spool.next(line)) out.add_line(line);
    if (spool.failed()) return 0;
    out.stop_subject_edit();  // a Subject that comes after the capture stopped goes on as it came
    out.flush();
    return 1;
}

Next on_data(Session& session) {
    // No mail without a MAIL that a server accepted: a stale record of the
    // last mail never opens a new one.
    if (!session.transaction_open) {
        debug_log3("DATA without an accepted MAIL refused");
        send_line(session.client.get(), "%s", replies::need_mail);
        return Next::read_command;
    }
    SessionPolicy& record = session.record;
    const bool capture = record.domain_rcpt_ok && !record.oversize;
    DataPhase phase(session, capture ? DataMode::capture : DataMode::pass_through);
    debug_log3("Data command");
    set_current_spool_path("");
    if (capture) {
        if (!start_capture(phase)) return Next::end_dialogue;
    } else {
        Next next = Next::read_command;
        if (!start_pass_through(session, next)) return next;
        // A mail for a protected domain that goes on unchecked from its start.
        if (record.domain_rcpt_ok) {
            HeaderEdits edits;
            authentication_edits(record, false).add_to(edits);
            phase.to_server.edit(std::move(edits));
        }
    }
    if (!read_data(phase) || !finish_data(phase)) return Next::end_dialogue;
    session.transaction_open = false;
    return Next::read_command;
}

}  // namespace tarnwick
