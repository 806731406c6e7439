#pragma once
#include <cstdint>

#include "checksum/accumulators.hpp"

namespace tarnwick {

namespace mime_limits {
inline constexpr int max_boundaries = 3;
inline constexpr int boundary_text = 93;       // "--" and a value of at most 91 characters
inline constexpr std::uint8_t slot_failed = 97;
inline constexpr int decode_buffer = 1024;
inline constexpr int held_line = 1024;        // a boundary candidate line longer than this is ordinary text
}  // namespace mime_limits

enum class Section : std::uint8_t { preamble = 0, boundary = 1, part_headers = 2, text = 3, epilogue = 4 };
enum class ContentKind : std::uint8_t { text = 0, html = 1, other = 2 };
enum class TransferEncoding : std::uint8_t { none = 0, quoted_printable = 1, base64 = 2 };

struct BoundarySlot {
    std::uint8_t length = 0;
    std::uint8_t matched = 0;
    bool blanks = false;  // the blanks after the text (and dashes) have begun on this line
    char text[mime_limits::boundary_text + 1] = {};
};

struct MimeState {
    Section section = Section::text;
    std::uint8_t parser_state = 0;
    std::uint8_t match_position = 0;
    std::uint8_t boundary_count = 0;
    std::uint8_t matching_count = 0;
    BoundarySlot slots[mime_limits::max_boundaries];
    ContentKind kind = ContentKind::text;
    TransferEncoding encoding = TransferEncoding::none;
    std::uint8_t qp_state = 0;
    unsigned char qp_c1 = 0, qp_c2 = 0;
    std::uint8_t qp_first = 0;
    std::uint32_t b64_bits = 0;
    std::uint8_t b64_group = 0;
    // The fuzzy sums got their line feed for the non-text run now being routed.
    bool fuzzy_line_fed = false;
    // Text of a boundary candidate line held back at a chunk end.
    unsigned char held[mime_limits::held_line];
    int held_length = 0;
};

struct ChecksumResult {
    bool valid = false;
    unsigned char digest[16] = {};
};

// The whole state of one checksum run.
struct ChecksumContext {
    ChecksumResult body_result, fuzzy1_result, fuzzy2_result;
    MimeState mime;
    BodySum body;
    FuzzySum fuzzy1;
    FuzzySum fuzzy2;
    Fuzzy2Extras fuzzy2_extras;
    std::uint8_t flags = 0;
};

inline constexpr std::uint8_t line_start_flag = 0x01;
inline constexpr std::uint8_t boundary_quote_flag = 0x02;
// The one carriage return a line may begin with was taken in an earlier piece.
inline constexpr std::uint8_t leading_cr_flag = 0x04;

}  // namespace tarnwick
