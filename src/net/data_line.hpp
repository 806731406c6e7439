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
