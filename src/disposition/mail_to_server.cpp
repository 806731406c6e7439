/*
 * Applies the proxy's header changes to a mail as its lines stream through, without holding the
 * mail in memory. Each incoming line is split into the lines the server will see, each of these is
 * placed within the header or body, and then it is passed on, replaced or dropped. The proxy's own
 * lines wait until a client line arrives that can't continue them. The edits must be set before
 * the first line, and finish() sends whatever is still waiting.
 */
#include "disposition/mail_to_server.hpp"

#include <cstring>

#include "disposition/authentication_results_line.hpp"
#include "trace/process_values.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view subject_field = "Subject";

std::string subject_line(std::string_view text) { return std::string(subject_field) + ": " + std::string(text); }

}  // namespace

void AuthenticationEdits::add_to(HeaderEdits& edits) const {
    edits.drop_authserv_id = drop_authserv_id;
    // Appended, so lines already in edits.marks stay above these.
    edits.marks.insert(edits.marks.end(), lines.begin(), lines.end());
}

AuthenticationEdits authentication_edits(const SessionPolicy& record, bool with_field) {
    AuthenticationEdits edits;
    // The length is bounded by the array, so an id that fills it without a terminator is not read
    // past its end.
    const std::string_view id(process_values.authserv_id,
                              strnlen(process_values.authserv_id, sizeof process_values.authserv_id));
    if (process_values.authentication == AuthenticationMode::off || id.empty()) return edits;
    edits.drop_authserv_id = id;
    if (with_field && record.authentication.checked) edits.lines = authentication_results_lines(id, record.authentication);
    return edits;
}

void MailToServer::edit(HeaderEdits edits) {
    edits_ = std::move(edits);
    filter_fields_ = edits_.drop_client_marks || !edits_.drop_authserv_id.empty();
    // Built from edits_, since the parameter has been moved from by now.
    client_fields_ = MarkFilter(DroppedFields{edits_.drop_client_marks, edits_.drop_authserv_id});
}

void MailToServer::add_line(std::string_view line) {
    ServerLines lines(line);
    ServerLine piece;
    while (lines.next(piece)) add(piece);
}

void MailToServer::add(const ServerLine& line) {
    const MailPlace place = header_.place(line.text);
    const bool ends_header = place == MailPlace::header_end || place == MailPlace::body_start;
    // A continuation line doesn't release the waiting lines, so they never split a folded field.
    // After "From: a" and " b", an added Subject goes out just before the next field.
    if (place == MailPlace::field || ends_header) add_pending();
    if (ends_header && edits_.add_subject && !subject_done_) {
        subject_done_ = true;
        if (edits_.subject) add_own(subject_line(edits_.subject("")));
    }
    // A header that ends without its empty line: the proxy's own lines are
    // header lines to every reader, and the client's line the body's first,
    // only with the empty line between them.
    if (place == MailPlace::body_start && own_lines_) add_own("");
    // Comes after the waiting lines are released, so a client field that is dropped still lets
    // them out in their place.
    if (filter_fields_ && !client_fields_.keep(line.text)) return;
    if (place == MailPlace::field && edit_subject(line)) return;
    sink_->add_server_line(line);
}

// True when the line was replaced.
bool MailToServer::edit_subject(const ServerLine& line) {
    if (!edits_.subject || subject_done_) return false;
    if (!edits_.add_subject) {
        if (!is_field_named(line.text, subject_field)) return false;
        subject_done_ = true;
        add_own(subject_line(edits_.subject(field_value(line.text))));
        return true;
    }
    if (is_field_named(line.text, "From") || is_field_named(line.text, "To")) {
        subject_done_ = true;
        // Only stored here: returning false lets the From or To line go out first, and
        // add_pending() sends the Subject later.
        subject_after_field_ = subject_line(edits_.subject(""));  // after its continuation lines
    }
    return false;
}

// The proxy's own lines that wait for a line no client text can continue.
void MailToServer::add_pending() {
    if (!marks_sent_) {
        marks_sent_ = true;
        for (const std::string& mark : edits_.marks) add_own(mark);
    }
    if (subject_after_field_) {
        add_own(*subject_after_field_);
        subject_after_field_.reset();
    }
}

void MailToServer::add_own(std::string_view text) {
    sink_->add_own_line(text);
    own_lines_ = true;
}

int MailToServer::finish() {
    add_pending();
    // Reached with the Subject still due when the mail ended inside its header with no From or To
    // field.
    if (edits_.add_subject && !subject_done_ && edits_.subject) add_own(subject_line(edits_.subject("")));
    return data_ ? data_->finish() : 0;
}

}  // namespace tarnwick
