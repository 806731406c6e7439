#include "net/data_line.hpp"

#include "common/limits.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view crlf = "\r\n";

bool is_break(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void append_data_line_for_server(std::string_view line, std::string& out) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // A CR right before the line end ("\r\r\n" from a mailer that doubles
    // it) ends nothing: as a break it would add an empty line to the mail.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool first_piece = true;
    for (;;) {
        std::size_t end = 0;
        while (end < line.size() && !is_break(line[end])) ++end;
        const bool crlf_break = end + 1 < line.size() && line[end] == '\r' && line[end + 1] == '\n';
        const std::string_view piece = line.substr(0, end);
        // The client stuffed its own line start; a piece that a break opens
        // was never stuffed by anybody.
        const bool stuff = first_piece ? piece == "." : (!piece.empty() && piece.front() == '.');
        if (stuff) out.push_back('.');
        out.append(piece).append(crlf);
        if (end == line.size()) return;
        line.remove_prefix(end + (crlf_break ? 2 : 1));
        first_piece = false;
    }
}

OutgoingData::OutgoingData(int server) : server_(server) { wire_.reserve(limits::data_batch_bytes + limits::line_buffer); }

void OutgoingData::add_line(std::string_view line) {
    append_data_line_for_server(line, wire_);
    if (wire_.size() >= limits::data_batch_bytes) flush();
}

void OutgoingData::add_own_text(std::string_view text) {
    wire_.append(text).append(crlf);
    if (wire_.size() >= limits::data_batch_bytes) flush();
}

int OutgoingData::flush() {
    if (!wire_.empty() && send_all(server_, wire_) != 0) failed_ = -1;
    wire_.clear();
    return failed_;
}

bool server_opened_data(int server, std::string* refusal) {
    if (send_line(server, "DATA") != 0) return false;
    char reply[limits::line_buffer];
    std::string lines;
    const int length = read_whole_reply(server, reply, sizeof reply, &lines);
    if (length < 0) return false;
    if (reply_begins_with(final_line_of(reply, length), "3")) return true;
    if (refusal) *refusal = std::move(lines);
    return false;
}

int OutgoingData::finish() {
    wire_.append(".\r\n");
    return flush();
}

}  // namespace tarnwick
