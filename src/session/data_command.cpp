#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>

#include "common/limits.hpp"
#include "daemon/runtime/process_values.hpp"
#include "daemon/runtime/trace_log.hpp"
#include "session/address_parsing.hpp"
#include "session/data_line.hpp"
#include "session/line_io.hpp"
#include "session/replies.hpp"
#include "session/session.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view subject_prefix = "Subject:";
constexpr std::string_view end_of_data = ".";

// The first line of the mail that begins with "Subject:" gives its subject,
// without one blank right after the colon.
void note_subject(SessionPolicy& record, const char* line) {
    if (record.has_subject || strncasecmp(line, subject_prefix.data(), subject_prefix.size()) != 0) return;
    const char* value = line + subject_prefix.size();
    if (*value == ' ') ++value;
    record.subject = copy_string(value);
    record.has_subject = 1;
}

// Starts DATA at the real server; true when the client may send the content.
bool start_pass_through(Session& session, Next& next) {
    debug_log1("header_mail_size >= MAX_MAIL_SIZE");
    session.forward_line();
    char reply[limits::line_buffer];
    const int length = session.read_server_line(reply, sizeof reply);
    if (length < 0) {
        debug_log1("DATA read_line");
        next = Next::end_dialogue;
        return false;
    }
    const std::string_view text(reply, static_cast<std::size_t>(length));
    send_line_raw(session.client.get(), text, "\r\n");
    next = Next::read_command;
    return !reply_begins_with(text, "45");
}

bool client_has_more_bytes(int client) {
    char next;
    return recv(client, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// Relays data lines until the client's own end of data, which goes out with
// the last batch of lines; false when the client is gone. Lines are sent in
// batches while the client keeps sending, so a mail takes few segments.
bool relay_data_lines(Session& session) {
    char line[limits::line_buffer];
    std::string wire;
    wire.reserve(limits::data_batch_bytes + limits::line_buffer);
    for (;;) {
        const int length = read_line(session.client.get(), line, sizeof line);
        if (length < 0) {
            debug_log3("read_line end.");
            return false;
        }
        const std::string_view text(line, static_cast<std::size_t>(length));
        if (text == end_of_data) {
            debug_log3("data completely");
            wire.append(end_of_data).append("\r\n");
            send_all(session.server.get(), wire);
            return true;
        }
        note_subject(session.record, line);
        session.record.mail_size += static_cast<std::uint32_t>(length) + 1;
        append_data_line_for_server(text, wire);
        if (wire.size() >= limits::data_batch_bytes || !client_has_more_bytes(session.client.get())) {
            send_all(session.server.get(), wire);
            wire.clear();
        }
    }
}

// Leaves the real server ready for the next mail of the connection.
void reset_server(Session& session) {
    send_line(session.server.get(), "RSET");
    skip_reply_line(session.server.get());
}

}  // namespace

Next on_data(Session& session) {
    debug_log3("Data command");
    set_current_spool_path("");
    Next next = Next::read_command;
    if (!start_pass_through(session, next)) return next;
    if (!relay_data_lines(session)) return Next::end_dialogue;
    if (read_reply(session.server.get(), session.client.get()) != 0) return Next::end_dialogue;
    reset_server(session);
    debug_log3("end...");
    return Next::read_command;
}

}  // namespace tarnwick
