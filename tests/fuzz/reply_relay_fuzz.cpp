// Arbitrary server output through the greeting rewrite, the EHLO cut and the
// reply relays: nothing may crash, and what the client gets has the promised
// shape (the rewritten greeting is one line; an EHLO reply opens with the
// proxy's own first line unless the server refused with 5). A reply read
// whole ends at its first final line, and every line before it is a
// continuation line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "common/limits.hpp"
#include "net/server_reply.hpp"
#include "session/replies.hpp"

namespace {

// Lines of CR LF ended text: all but the last are continuation lines, the
// last is final and equals final_line.
void check_whole_reply(const std::string& lines, std::string_view final_line) {
    std::string_view rest(lines);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) std::abort();
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (tarnwick::is_final_reply_line(line) != rest.empty()) std::abort();
        if (rest.empty() && line != final_line) std::abort();
    }
}

// The greeting the client gets is one line, the server's final one; the
// proxy's own rewrite of an ESMTP greeting holds no line break but its end.
void check_greeting(const std::string& got) {
    if (got.size() < 2 || got.find("\r\n") != got.size() - 2) std::abort();
    const bool rewritten = got.ends_with(" ESMTP Tarnwick\r\n");
    if (rewritten && got.find_first_of("\r\n") != got.size() - 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int relay = data[0] % 5;
    fuzz::Pair server, client;
    server.far_sends_then_ends(fuzz::bytes_of(data + 1, size - 1));
    client.far_drains();
    int result = 0;
    switch (relay) {
        case 0: result = tarnwick::relay_greeting(server.near.get(), client.near.get()); break;
        case 1: {
            tarnwick::ServerExtensions extensions;
            result = tarnwick::relay_ehlo_reply(server.near.get(), client.near.get(), extensions);
            break;
        }
        case 2: {
            std::string final_line;
            result = tarnwick::read_reply(server.near.get(), client.near.get(), &final_line);
            if (result == 0) check_whole_reply(client.far_received(), final_line);
            break;
        }
        case 3: result = tarnwick::skip_reply(server.near.get()); break;
        default: {
            char line[tarnwick::limits::line_buffer];
            std::string lines;
            const int length = tarnwick::read_whole_reply(server.near.get(), line, sizeof line, &lines);
            if (length >= 0) check_whole_reply(lines, std::string_view(line, static_cast<std::size_t>(length)));
            break;
        }
    }
    const std::string got = client.far_received();
    if (relay == 0 && result == 0) check_greeting(got);
    if (result == 0 && relay == 1 && got.rfind("250-localhost\r\n", 0) != 0) std::abort();
    if (relay == 1 && result != 0 && !got.empty() && got.front() != '5' && got.rfind("250-localhost\r\n", 0) != 0)
        std::abort();
    if (relay >= 3 && !got.empty()) std::abort();
    if (!got.empty() && got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") != 0) std::abort();
    return 0;
}
