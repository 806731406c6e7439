// Two server replies made of lines of any length (short ones, lines around
// the buffer's size, lines many times longer; CR LF or a bare LF at their
// ends) through each way the proxy reads a reply. The property: a reply is
// read to the server's own final line, the one whose own first four
// characters make it final, however long its lines are; what is kept of each
// line is its first part; the cap counts the lines and bytes as the server
// sent them; and the next reply is read from where the server's next reply
// starts (or, past the cap, not at all: the link is ended).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "common/limits.hpp"
#include "net/server_reply.hpp"
#include "session/replies.hpp"

namespace {

// Reads the fuzzer's bytes one at a time; zeros once they are used up.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool used_up() const { return at >= size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

constexpr std::size_t longest_line = 3 * tarnwick::limits::line_buffer + 100;

// One line as the server sends it and what its reader should make of it.
struct Line {
    std::string text;  // without its line end
    bool bare_lf = false;
    std::string sent() const { return text + (bare_lf ? "\n" : "\r\n"); }
    // What a reader keeps: a bare LF stays in the line; the first keep characters.
    std::string kept(std::size_t keep) const { return (text + (bare_lf ? "\n" : "")).substr(0, keep); }
    bool final() const { return text.size() <= 3 || text[3] != '-'; }
};

struct Reply {
    std::vector<Line> lines;
    std::string sent() const {
        std::string all;
        for (const auto& line : lines) all += line.sent();
        return all;
    }
    // Whether the reply stays within the cap, counted as sent.
    bool within_cap() const {
        std::size_t bytes = 0;
        for (const auto& line : lines) bytes += line.sent().size();
        return lines.size() <= tarnwick::limits::max_reply_lines && bytes <= tarnwick::limits::max_reply_bytes;
    }
    std::vector<std::string> kept(std::size_t keep) const {
        std::vector<std::string> all;
        for (const auto& line : lines) all.push_back(line.kept(keep));
        return all;
    }
};

Line make_line(Input& input, bool continuation) {
    const std::uint8_t shape = input.next();
    std::size_t length = static_cast<std::size_t>(input.next()) << 8 | input.next();
    // Most lines short, some around the buffer's size, some far longer.
    switch (shape & 3) {
        case 0: length %= 80; break;
        case 1: length = tarnwick::limits::line_keep - 8 + length % 16; break;
        default: length %= longest_line; break;
    }
    char fill = static_cast<char>(input.next());
    if (fill == '\r' || fill == '\n') fill = 'x';
    Line line;
    line.bare_lf = (shape & 4) != 0;
    line.text = std::string(3, static_cast<char>('0' + (shape >> 5) % 10));
    if (continuation) {
        line.text += '-';
    } else {
        line.text += (shape & 8) ? ' ' : fill == '-' ? 'y' : fill;
        if (length < 4 && (shape & 16)) line.text.resize(length);  // a final line of three characters or fewer
    }
    if (line.text.size() >= 4 && length > line.text.size()) line.text.append(length - line.text.size(), fill);
    if (!continuation && line.text.size() >= 4 && line.text[3] == '-') line.text[3] = ' ';
    return line;
}

// Continuation lines while the input says so and the reply is not too long yet, then a final line.
Reply make_reply(Input& input) {
    Reply reply;
    std::size_t bytes = 0;
    while (!input.used_up() && (input.next() & 1) && reply.lines.size() <= tarnwick::limits::max_reply_lines &&
           bytes <= tarnwick::limits::max_reply_bytes) {
        reply.lines.push_back(make_line(input, true));
        bytes += reply.lines.back().sent().size();
    }
    reply.lines.push_back(make_line(input, false));
    return reply;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\r\n";
    return all;
}

// The server's side: everything, unless the reader went away first.
void sends_then_ends(int far, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(far, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    shutdown(far, SHUT_WR);
}

void check(bool holds) {
    if (!holds) std::abort();
}

// The second reply, read whole, is the server's second reply.
void check_next_reply(int server, const Reply& next) {
    char line[tarnwick::limits::line_buffer];
    std::string lines;
    const int length = tarnwick::read_whole_reply(server, line, sizeof line, &lines);
    if (!next.within_cap()) return check(length < 0);
    const auto kept = next.kept(tarnwick::limits::line_keep);
    check(length >= 0 && std::string(line, static_cast<std::size_t>(length)) == kept.back());
    check(lines == joined(kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Input input{data, size};
    const int reader = input.next() % 6;
    const Reply first = make_reply(input);
    const Reply second = make_reply(input);
    fuzz::Pair server, client;
    // The server's replies go out beside the reading: they are larger than a socket holds.
    std::thread sender([&, bytes = first.sent() + second.sent()] { sends_then_ends(server.far.get(), bytes); });
    client.far_drains();
    const auto kept = first.kept(tarnwick::limits::line_keep);
    int result = 0;
    switch (reader) {
        case 0: {
            std::string final_line;
            result = tarnwick::read_reply(server.near.get(), client.near.get(), &final_line);
            if (result == 0) check(final_line == kept.back() && client.far_received() == joined(kept));
            break;
        }
        case 1: result = tarnwick::skip_reply(server.near.get()); break;
        case 2: {
            char line[tarnwick::limits::line_buffer];
            std::string lines;
            const int length = tarnwick::read_whole_reply(server.near.get(), line, sizeof line, &lines);
            result = length < 0 ? -1 : 0;
            if (length >= 0) check(std::string(line, static_cast<std::size_t>(length)) == kept.back() && lines == joined(kept));
            break;
        }
        case 3: result = tarnwick::skip_whole_reply(server.near.get()); break;
        case 4: {
            tarnwick::ServerExtensions extensions;
            tarnwick::EhloReply reply;
            result = tarnwick::read_ehlo_reply(server.near.get(), reply, extensions);
            if (result == 0) check(reply.lines == kept);
            break;
        }
        default: result = tarnwick::relay_greeting(server.near.get(), client.near.get()); break;
    }
    check((result == 0) == first.within_cap());
    if (result == 0) {
        check_next_reply(server.near.get(), second);
    } else {
        // A reply past its cap ends the link: nothing of it is taken for a next reply.
        char line[tarnwick::limits::line_buffer];
        check(tarnwick::read_whole_reply(server.near.get(), line, sizeof line) < 0);
    }
    // A reading that failed leaves the rest unread: the sender may be waiting on a full socket.
    shutdown(server.near.get(), SHUT_RD);
    sender.join();
    return 0;
}
