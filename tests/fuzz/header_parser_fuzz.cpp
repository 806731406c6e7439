// Arbitrary header fields for the header parser, at message level and, cut
// into pieces, at part level.
#include <algorithm>
#include <cstdint>

#include "checksum/checksum_driver.hpp"
#include "checksum/mime_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarnwick::ChecksumContext context;
    if (size < 1) return 0;
    // The first byte sets the piece size, 1 to 16, and is not itself parsed: 35 gives 1 + 35 % 16
    // = 4.
    const std::size_t piece = 1 + data[0] % 16;
    const std::uint32_t field = static_cast<std::uint32_t>(std::min<std::size_t>(size - 1, 1024));
    tarnwick::start_checksums(context);
    tarnwick::parse_message_header(context, data + 1, field);
    context.mime.section = tarnwick::Section::part_headers;
    context.flags |= tarnwick::line_start_flag;
    for (std::size_t at = 1; at < size; at += piece) {
        // The minimum keeps the last piece inside the input: with size 10 and pieces of 4 the
        // lengths are 4, 4 and 1.
        const auto length = static_cast<std::uint32_t>(std::min(piece, size - at));
        tarnwick::parse_header(context, data + at, length, false);
    }
    if (context.mime.boundary_count > 3) __builtin_trap();
    return 0;
}
