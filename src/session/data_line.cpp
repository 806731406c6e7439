#include "session/data_line.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view crlf = "\r\n";

bool is_break(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void append_data_line_for_server(std::string_view line, std::string& out) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    bool first_piece = true;
    for (;;) {
        std::size_t end = 0;
        while (end < line.size() && !is_break(line[end])) ++end;
        const std::string_view piece = line.substr(0, end);
        // The client stuffed its own line start; a piece that a break opens
        // was never stuffed by anybody.
        const bool stuff = first_piece ? piece == "." : (!piece.empty() && piece.front() == '.');
        if (stuff) out.push_back('.');
        out.append(piece).append(crlf);
        if (end == line.size()) return;
        line.remove_prefix(end + 1);
        first_piece = false;
    }
}

}  // namespace tarnwick
