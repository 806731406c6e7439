// Arbitrary bytes from a client or a server through the line reader, with the
// buffer sizes its callers use: every line must be what the plain byte-by-byte
// reading rule gives (CR LF ends a line and goes; a bare LF ends it and stays;
// a CR before anything else stays; at most size minus the reserve characters a
// line; a CR as the last byte before the close fails the read).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "net/line_io.hpp"

namespace {

struct Line {
    int length;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::vector<Line> by_the_rule(std::string_view input, std::size_t size) {
    const std::size_t keep = size > tarnwick::limits::line_reserve ? size - tarnwick::limits::line_reserve : size - 1;
    std::vector<Line> lines;
    std::size_t at = 0;
    for (;;) {
        std::string text;
        bool received = false;
        while (text.size() < keep && at < input.size()) {
            const char byte = input[at++];
            received = true;
            text.push_back(byte);
            if (byte == '\n') break;
            if (byte != '\r') continue;
            if (at == input.size()) {
                lines.push_back({-1, {}});
                return lines;
            }
            if (input[at] == '\n') {
                ++at;
                text.pop_back();
                break;
            }
        }
        if (!received) {
            lines.push_back({-1, {}});
            return lines;
        }
        lines.push_back({static_cast<int>(text.size()), text});
    }
}

constexpr std::size_t buffer_sizes[] = {tarnwick::limits::line_buffer, tarnwick::limits::short_reply_buffer, 101, 103, 150};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t buffer_size = buffer_sizes[data[0] % std::size(buffer_sizes)];
    const std::string_view input = fuzz::bytes_of(data + 1, size - 1);
    fuzz::Pair peer;
    peer.far_sends_then_ends(input);
    std::vector<Line> got;
    std::vector<char> buffer(buffer_size);
    for (;;) {
        const int length = tarnwick::read_line(peer.near.get(), buffer.data(), buffer.size());
        if (length < 0) {
            got.push_back({-1, {}});
            break;
        }
        if (buffer[static_cast<std::size_t>(length)] != '\0') std::abort();
        got.push_back({length, std::string(buffer.data(), static_cast<std::size_t>(length))});
    }
    if (got != by_the_rule(input, buffer_size)) std::abort();
    return 0;
}
