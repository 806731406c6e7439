#pragma once
#include <string>
#include <string_view>

namespace tarnwick {

// Turns one data line as read from a client into the bytes a real server
// gets, each output line ended by CR LF. The reader keeps a bare LF as a
// line's last character and a bare CR inside a line, and servers that take
// either as a line end would otherwise read a lone "." as the end of data
// before the client's own. So: the bare LF that ended the line and any CR
// right before the line end are dropped (the line gets CR LF), every other
// bare CR or LF becomes a line break, a lone "." is stuffed, and so is every
// line that a break opens with a dot. No line is added that the client did
// not send.
void append_data_line_for_server(std::string_view line, std::string& out);

// One line as a server receives it: its text once the server has taken the
// transparency dot off, and whether that dot goes before it on the wire.
struct ServerLine {
    std::string_view text;
    bool dot = false;
};

// The lines a server receives for one data line as read from a client or
// kept in the spool (which keeps the client's stuffing dot), in the order
// the server reads them: the one reading of a mail line that everything
// judging the mail (the verdict marks, the Subject) and the writer above
// share, so that they cannot disagree about what the server gets. A first
// piece that is a lone "." stays a dot (a break follows it, so it is no end
// of data); a first piece that begins with a dot loses it, as the server
// takes it off.
class ServerLines {
public:
    explicit ServerLines(std::string_view line);
    bool next(ServerLine& line);

private:
    std::string_view rest_;
    bool first_ = true;
    bool done_ = false;
};

// The wire form of one server line, with its CR LF.
void append_server_line(const ServerLine& line, std::string& out);

// Where a line the server reads stands in the mail. The header section ends
// at its first empty line; a line there that begins with a blank continues
// the field before it. A line that can be neither (a first line that begins
// with a blank, a line without a field name and colon) ends the header too,
// without an empty line: servers take it as the first line of the body (Exim
// puts an empty line before it, Python's mail parser starts the body there).
enum class MailPlace { field, continuation, header_end, body_start, body };

class HeaderReading {
public:
    // Each server line in order.
    MailPlace place(std::string_view text);
    bool in_header() const { return in_header_; }

private:
    bool in_header_ = true;
    bool first_ = true;
};

// Whether a line begins a header field: a name of printable characters other
// than the colon (none at all, too), blanks, then the colon.
bool begins_field(std::string_view text);

// Whether a line starts the field of that name: the name in any case,
// blanks allowed before the colon, or the name and a NUL byte anywhere
// before the colon (readers that take the name as C text end it there).
bool is_field_named(std::string_view text, std::string_view name);

// A field's text after its colon, without one blank right after it.
std::string_view field_value(std::string_view text);

// Sends DATA and reads the server's whole reply. True only for a 3xx reply
// of more than three characters: content sent to a server that did not open
// its data phase would be read as commands. The lines of a reply that did
// not open it go to refusal when given.
bool server_opened_data(int server, std::string* refusal = nullptr);

// Mail content on its way to a server: lines are gathered and sent in
// batches, each made safe as above; finish() adds the end of data.
class OutgoingData {
public:
    explicit OutgoingData(int server);
    void add_line(std::string_view line);
    // One line as the server is to read it (see ServerLines).
    void add_server_line(const ServerLine& line);
    // One line of the proxy's own as the server is to read it; it never
    // breaks (a CR or LF in it, none expected, becomes a blank).
    void add_own_line(std::string_view text);
    // The proxy's own text (already made of CR LF lines): added as it is, with CR LF.
    void add_own_text(std::string_view text);
    // Sends what is gathered; 0 or -1.
    int flush();
    // Sends the rest and the final "."; 0 or -1.
    int finish();

private:
    int server_;
    int failed_ = 0;
    std::string wire_;
};

}  // namespace tarnwick
