#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// A stored mail (each line ended by a line feed alone) in the form its
// signer sent it: each line ended by CR LF, the header as a server reads it
// (net/data_line.hpp's HeaderReading). The header ends at its first empty
// line, or at a line that is neither a field nor a continuation, which
// begins the body with an empty line put before it, as a server does. In
// the header a CR right before a line feed is dropped and any other CR ends
// the line, as a server takes them; the body goes as it is. Pieces of the
// file may be of any size. The DKIM-Signature fields of the header are
// counted on the way.
class DkimWireForm {
public:
    // The next piece of the file, its wire form appended to out.
    void add(std::string_view piece, std::string& out);
    // At the file's end: what a last line without its line feed left.
    void finish(std::string& out);

    std::size_t signatures() const { return signatures_; }
    std::size_t header_lines() const { return header_lines_; }  // fields and continuations
    // A header field held a byte the library misreads: a NUL, which it
    // takes as the end of the field's text (what follows would count as
    // signed), or a vertical tab or form feed, which its relaxed form drops
    // at a value's end as if they were blanks.
    bool misread_header() const { return misread_header_; }

private:
    // How far the start of a header line shows what the line is.
    enum class Start { empty, name, blanks, field, continuation, not_field };

    void header_byte(char c, std::string& out);
    void header_line_end(std::string& out);
    void decide(std::string& out);
    void begin_body(std::string& out);
    void body_byte(char c, std::string& out);

    bool in_header_ = true;
    bool misread_header_ = false;
    bool first_line_ = true;
    std::size_t pending_crs_ = 0;  // CRs of the header not yet known to end the line or to break it
    Start start_ = Start::empty;
    std::string undecided_;  // a header line's bytes while its kind is open
    std::string name_;       // its name, as far as the DKIM-Signature name needs
    std::size_t signatures_ = 0;
    std::size_t header_lines_ = 0;
};

}  // namespace tarnwick
