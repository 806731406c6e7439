#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disposition/verdict_marks.hpp"
#include "net/data_line.hpp"
#include "policy/session_policy.hpp"

// A mail on its way to a server with the proxy's changes to its header.
// Every change is decided on the lines as the server reads them (the
// transparency dot taken off, a bare CR or LF breaking the line), the same
// reading that the writer sends, so no client line can be one thing to the
// proxy and another to the server.
namespace tarnwick {

struct HeaderEdits {
    // The client's own verdict marks are left out of the header.
    bool drop_client_marks = false;
    // The client's Authentication-Results fields that claim this
    // authserv-id are left out of the header (empty: none).
    std::string drop_authserv_id;
    // The proxy's own lines for the top of the header, before the client's
    // first line. A header that ends at a line that begins no field (a first
    // line that begins with a blank among them) gets an empty line after the
    // proxy's lines: the client's line is the body's first, as servers read
    // it, and it cannot continue a mark.
    std::vector<std::string> marks;
    // The first Subject field's first line becomes "Subject: " and this
    // (given that line's own text after the colon).
    std::function<std::string(std::string_view value)> subject;
    // The mail has no Subject field: one with subject("") goes after the
    // whole of the first From or To field, else at the end of the header.
    bool add_subject = false;
};

// The proxy's Authentication-Results field for the top of a mail and the
// removal of the client's fields that claim its authserv-id.
struct AuthenticationEdits {
    std::string drop_authserv_id;    // empty: nothing removed
    std::vector<std::string> lines;  // the proxy's field; empty: none

    // The removal, and the field after the lines already there.
    void add_to(HeaderEdits& edits) const;
};

// What the sender checks' setting asks of a captured mail on its way to the
// site's server: nothing with the checks off or no authserv-id; else the
// removal always, and the proxy's field when with_field is set and the mail
// was checked.
AuthenticationEdits authentication_edits(const SessionPolicy& record, bool with_field = true);

// Where the lines of a mail with its changes go other than to a server (the
// quarantine copy): each line as the server is to read it.
class ServerLineSink {
public:
    virtual ~ServerLineSink() = default;
    virtual void add_server_line(const ServerLine& line) = 0;
    // One line of the proxy's own; it never breaks (see OutgoingData).
    virtual void add_own_line(std::string_view text) = 0;
};

class MailToServer {
public:
    explicit MailToServer(OutgoingData& data) : data_(&data), sink_(&outgoing_) { outgoing_.data = &data; }
    // flush() and finish() then add nothing (no end of data).
    explicit MailToServer(ServerLineSink& sink) : sink_(&sink) {}
    MailToServer(const MailToServer&) = delete;
    MailToServer& operator=(const MailToServer&) = delete;
    // Before the first line.
    void edit(HeaderEdits edits);
    // A data line as read from the client or kept in the spool.
    void add_line(std::string_view line);
    // No Subject field after this is changed.
    void stop_subject_edit() { subject_done_ = true; }
    int flush() { return data_ ? data_->flush() : 0; }
    // What is still to go at the top of the header, the rest, the final ".".
    int finish();

private:
    void add(const ServerLine& line);
    void add_own(std::string_view text);
    void add_pending();
    bool edit_subject(const ServerLine& line);

    struct OutgoingSink : ServerLineSink {
        OutgoingData* data = nullptr;
        void add_server_line(const ServerLine& line) override { data->add_server_line(line); }
        void add_own_line(std::string_view text) override { data->add_own_line(text); }
    };

    OutgoingData* data_ = nullptr;
    OutgoingSink outgoing_;
    ServerLineSink* sink_;
    HeaderEdits edits_;
    HeaderReading header_;
    bool filter_fields_ = false;
    MarkFilter client_fields_;
    bool marks_sent_ = false;
    bool subject_done_ = false;
    bool own_lines_ = false;
    std::optional<std::string> subject_after_field_;
};

}  // namespace tarnwick
