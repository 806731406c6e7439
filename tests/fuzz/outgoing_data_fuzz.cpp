// Arbitrary client bytes after DATA, read as the proxy reads them and sent on
// as the proxy sends them (passed through, or stored in the spool and sent
// from there). A strict server (CR LF ends a line) and a lenient one (a bare
// CR or LF ends one too) must both see the end of data exactly where the
// proxy saw the client's, never earlier (a lone "." that goes on with a line
// longer than the reader keeps is content, as the proxy reads it); a line
// without a line break inside goes out as it came (a lone "." stuffed).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "net/data_line.hpp"
#include "net/line_io.hpp"

namespace {

std::vector<std::string> split(const std::string& wire, bool lenient) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const char c = wire[i];
        if (c == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') {
            lines.push_back(current);
            current.clear();
            ++i;
        } else if (lenient && (c == '\r' || c == '\n')) {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return lines;  // an unfinished last line is no line
}

std::size_t first_end_of_data(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == ".") return i;
    return lines.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool stored_first = data[0] & 1;  // captured: the spool keeps the line without its bare LF
    fuzz::Pair client;
    client.far_sends_then_ends(fuzz::bytes_of(data + 1, size - 1));
    std::string wire;
    char line[tarnwick::limits::line_buffer];
    bool ended = false;
    bool continued = false;  // the last piece goes on: a line longer than the reader keeps
    for (;;) {
        const int length = tarnwick::read_line(client.near.get(), line, sizeof line);
        if (length < 0) break;
        std::string_view text(line, static_cast<std::size_t>(length));
        if (text == "." && !continued) {
            ended = true;
            break;
        }
        continued = text.size() == tarnwick::limits::line_keep && text.back() != '\n';
        if (stored_first && !text.empty() && text.back() == '\n') text.remove_suffix(1);
        const std::size_t before = wire.size();
        tarnwick::append_data_line_for_server(text, wire);
        std::string_view body = text;
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        if (body.find_first_of("\r\n") == std::string_view::npos) {
            const std::string expected = std::string(body == "." ? ".." : body) + "\r\n";
            if (wire.compare(before, std::string::npos, expected) != 0) std::abort();
        }
    }
    if (ended) wire += ".\r\n";
    const auto strict = split(wire, false), lenient = split(wire, true);
    const std::size_t expected_end = ended ? strict.size() - 1 : strict.size();
    if (first_end_of_data(strict) != expected_end || first_end_of_data(lenient) != expected_end) std::abort();
    if (strict != lenient) std::abort();  // no bare CR or LF goes out
    return 0;
}
