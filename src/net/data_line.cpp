#include "net/data_line.hpp"

#include <strings.h>

#include "common/limits.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view crlf = "\r\n";

bool is_break(char c) { return c == '\r' || c == '\n'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ServerLines::ServerLines(std::string_view line) : rest_(line) {
    if (!rest_.empty() && rest_.back() == '\n') rest_.remove_suffix(1);
    // A CR right before the line end ("\r\r\n" from a mailer that doubles
    // it) ends nothing: as a break it would add an empty line to the mail.
    while (!rest_.empty() && rest_.back() == '\r') rest_.remove_suffix(1);
}

bool ServerLines::next(ServerLine& line) {
    if (done_) return false;
    std::size_t end = 0;
    while (end < rest_.size() && !is_break(rest_[end])) ++end;
    const bool crlf_break = end + 1 < rest_.size() && rest_[end] == '\r' && rest_[end + 1] == '\n';
    std::string_view piece = rest_.substr(0, end);
    // The client stuffed its own line start and the server takes that dot
    // off; a piece that a break opens was never stuffed by anybody, so it
    // gets a dot of the proxy's when it begins with one.
    line.dot = !piece.empty() && piece.front() == '.';
    if (first_ && line.dot && piece.size() > 1) piece.remove_prefix(1);
    line.text = piece;
    first_ = false;
    if (end == rest_.size()) done_ = true;
    else rest_.remove_prefix(end + (crlf_break ? 2 : 1));
    return true;
}

void append_server_line(const ServerLine& line, std::string& out) {
    if (line.dot) out.push_back('.');
    out.append(line.text).append(crlf);
}

void append_data_line_for_server(std::string_view line, std::string& out) {
    ServerLines lines(line);
    ServerLine piece;
    while (lines.next(piece)) append_server_line(piece, out);
}

MailPlace HeaderReading::place(std::string_view text) {
    if (!in_header_) return MailPlace::body;
    const bool first = first_;
    first_ = false;
    if (text.empty()) {
        in_header_ = false;
        return MailPlace::header_end;
    }
    if (is_blank(text.front()) && !first) return MailPlace::continuation;
    if (!is_blank(text.front()) && begins_field(text)) return MailPlace::field;
    in_header_ = false;
    return MailPlace::body_start;
}

bool begins_field(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] > ' ' && text[at] < 0x7f && text[at] != ':') ++at;
    while (at < text.size() && is_blank(text[at])) ++at;
    return at < text.size() && text[at] == ':';
}

bool is_field_named(std::string_view text, std::string_view name) {
    if (text.size() < name.size() || strncasecmp(text.data(), name.data(), name.size()) != 0) return false;
    std::string_view rest = text.substr(name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == ':') return true;
    // A reader that takes the name before the colon as C text ends it at a
    // NUL byte: "Subject<NUL>x: text" is a Subject field to it.
    return !rest.empty() && rest.front() == '\0' && rest.find(':') != std::string_view::npos;
}

std::string_view field_value(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

OutgoingData::OutgoingData(int server) : server_(server) { wire_.reserve(limits::data_batch_bytes + limits::line_buffer); }

void OutgoingData::add_line(std::string_view line) {
    append_data_line_for_server(line, wire_);
    if (wire_.size() >= limits::data_batch_bytes) flush();
}

void OutgoingData::add_server_line(const ServerLine& line) {
    append_server_line(line, wire_);
    if (wire_.size() >= limits::data_batch_bytes) flush();
}

void OutgoingData::add_own_line(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (is_break(c)) c = ' ';
    add_server_line({line, !line.empty() && line.front() == '.'});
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
