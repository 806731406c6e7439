#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disposition/verdict_marks.hpp"
#include "net/data_line.hpp"

// A mail on its way to a server with the proxy's changes to its header.
// Every change is decided on the lines as the server reads them (the
// transparency dot taken off, a bare CR or LF breaking the line), the same
// reading that the writer sends, so no client line can be one thing to the
// proxy and another to the server.
namespace tarnwick {

struct HeaderEdits {
    // The client's own verdict marks are left out of the header.
    bool drop_client_marks = false;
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

class MailToServer {
public:
    explicit MailToServer(OutgoingData& data) : data_(data) {}
    // Before the first line.
    void edit(HeaderEdits edits) { edits_ = std::move(edits); }
    // A data line as read from the client or kept in the spool.
    void add_line(std::string_view line);
    // No Subject field after this is changed.
    void stop_subject_edit() { subject_done_ = true; }
    int flush() { return data_.flush(); }
    // What is still to go at the top of the header, the rest, the final ".".
    int finish();

private:
    void add(const ServerLine& line);
    void add_own(std::string_view text);
    void add_pending();
    bool edit_subject(const ServerLine& line);

    OutgoingData& data_;
    HeaderEdits edits_;
    HeaderReading header_;
    MarkFilter client_marks_;
    bool marks_sent_ = false;
    bool subject_done_ = false;
    bool own_lines_ = false;
    std::optional<std::string> subject_after_field_;
};

}  // namespace tarnwick
