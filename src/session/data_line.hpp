#pragma once
#include <string>
#include <string_view>

namespace tarnwick {

// Turns one data line as read from a client into the bytes a real server
// gets, each output line ended by CR LF. The reader keeps a bare LF as a
// line's last character and a bare CR inside a line, and servers that take
// either as a line end would otherwise read a lone "." as the end of data
// before the client's own. So: the bare LF that ended the line is dropped
// (the line gets CR LF), every other bare CR or LF becomes a line break, a
// lone "." is stuffed, and so is every line that a break opens with a dot.
void append_data_line_for_server(std::string_view line, std::string& out);

}  // namespace tarnwick
