// The body checksum: the routed text without white space, line structure
// and "=", and without the ">" of a ">From" that starts a line.
#include <cstring>

#include "checksum/accumulators.hpp"

namespace tarnwick {

namespace {

constexpr char from_pattern[] = "\n>From";
constexpr std::uint8_t from_pattern_length = 6;

struct Stage {
    unsigned char bytes[checksum_limits::body_stage];
    int used = 0;
};

void flush_stage(BodySum& sum, Stage& stage) {
    if (stage.used == 0) return;
    md5_update(sum.md5, stage.bytes, static_cast<std::uint32_t>(stage.used));
    sum.total += static_cast<std::uint32_t>(stage.used);
    stage.used = 0;
}

void emit(BodySum& sum, Stage& stage, const char* bytes, int count) {
    std::memcpy(stage.bytes + stage.used, bytes, static_cast<std::size_t>(count));
    stage.used += count;
    if (stage.used > checksum_limits::body_stage_flush) flush_stage(sum, stage);
}

// Bytes the body checksum drops (besides the line feed, which it also watches).
struct DroppedTable {
    bool dropped[256];
    constexpr DroppedTable() : dropped() {
        dropped[static_cast<unsigned char>(' ')] = dropped[static_cast<unsigned char>('\t')] = true;
        dropped[static_cast<unsigned char>('\r')] = dropped[static_cast<unsigned char>('=')] = true;
    }
};
constexpr DroppedTable dropped_bytes;

inline bool is_dropped(unsigned char c) { return dropped_bytes.dropped[c]; }


}  // namespace

void start_body(BodySum& sum) {
    sum.valid = true;
    sum.total = 0;
    sum.from_match = 1;
    md5_init(sum.md5);
}

namespace {

// Outside a ">From" match: copies kept bytes to the stage until a line feed
// or the end of the text. Returns the position reached.
std::uint32_t copy_kept(BodySum& sum, Stage& stage, const unsigned char* text, std::uint32_t i, std::uint32_t length) {
    while (i < length) {
        unsigned char* out = stage.bytes + stage.used;
        unsigned char* const out_end = stage.bytes + checksum_limits::body_stage_flush + 1;
        while (i < length && out < out_end) {
            const unsigned char c = text[i];
            if (c == '\n') break;
            ++i;
            *out = c;  // kept unless dropped: written always, counted only when kept
            out += is_dropped(c) ? 0 : 1;
        }
        stage.used = static_cast<int>(out - stage.bytes);
        if (stage.used > checksum_limits::body_stage_flush) flush_stage(sum, stage);
        if (i < length && text[i] == '\n') break;
    }
    return i;
}

}  // namespace

void body_add(BodySum& sum, const unsigned char* text, std::uint32_t length) {
    Stage stage;
    std::uint32_t i = 0;
    while (i < length) {
        if (sum.from_match == 0) {
            i = copy_kept(sum, stage, text, i, length);
            if (i < length) {  // a line feed: not kept, and a ">From" may follow
                sum.from_match = 1;
                ++i;
            }
            continue;
        }
        const unsigned char c = text[i++];
        if (c == static_cast<unsigned char>(from_pattern[sum.from_match])) {
            if (++sum.from_match == from_pattern_length) {
                emit(sum, stage, "From", 4);
                sum.from_match = 0;
            }
            continue;
        }
        // A partial match gives back what it held, without its line feed.
        if (sum.from_match > 1) emit(sum, stage, from_pattern + 1, sum.from_match - 1);
        sum.from_match = 0;
        if (c == '\n') {
            sum.from_match = 1;
        } else if (!is_dropped(c)) {
            const char byte = static_cast<char>(c);
            emit(sum, stage, &byte, 1);
        }
    }
    flush_stage(sum, stage);
}

bool finish_body(BodySum& sum, unsigned char digest[16]) {
    if (sum.valid && sum.total < checksum_limits::body_minimum) sum.valid = false;
    if (!sum.valid) return false;
    md5_final(digest, sum.md5);
    return true;
}

}  // namespace tarnwick
