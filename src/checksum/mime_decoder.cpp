// The MIME scanner: follows multipart boundaries (three levels), decodes
// quoted-printable and base64 text and routes every piece of the body to the
// three sums. All state lives in the context and survives any chunk cut.
#include "checksum/mime_decoder.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick {

namespace {

using mime_limits::slot_failed;

constexpr unsigned char line_feed[] = {'\n'};
constexpr unsigned char two_dashes[] = {'-', '-'};

// Base64 alphabet: the value, pad, or skip.
constexpr int b64_pad = 64, b64_skip = 65;
struct Base64Table {
    int value[128];
    constexpr Base64Table() : value() {
        for (int& v : value) v = b64_skip;
        for (int i = 0; i < 26; ++i) {
            value['A' + i] = i;
            value['a' + i] = 26 + i;
        }
        for (int i = 0; i < 10; ++i) value['0' + i] = 52 + i;
        value[static_cast<int>('+')] = 62;
        value[static_cast<int>('/')] = 63;
        value[static_cast<int>('=')] = b64_pad;
    }
};
constexpr Base64Table base64_table;

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void add_to_sums(ChecksumContext& context, const unsigned char* text, std::uint32_t length) {
    body_add(context.body, text, length);
    fuzzy1_add(context.fuzzy1, text, length);
    if (context.mime.kind != ContentKind::other) fuzzy2_add(context.fuzzy2, context.fuzzy2_extras, text, length);
}

void fail_slot(MimeState& mime, BoundarySlot& slot) {
    slot.matched = slot_failed;
    if (mime.matching_count > 0) --mime.matching_count;
}

void end_of_line(ChecksumContext& context) {
    MimeState& mime = context.mime;
    context.flags = static_cast<std::uint8_t>((context.flags | line_start_flag) & ~leading_cr_flag);
    mime.matching_count = mime.boundary_count;
    for (auto& slot : mime.slots) {
        slot.matched = 0;
        slot.blanks = false;
    }
}

// A line known not to be a boundary line: headers of a part are parsed, and
// the part's blank line starts its text. Returns the bytes taken.
std::uint32_t ordinary_line(ChecksumContext& context, const unsigned char* chunk, std::uint32_t p, std::uint32_t n,
                            std::uint32_t& s) {
    MimeState& mime = context.mime;
    const void* found = std::memchr(chunk + p, '\n', n);
    const std::uint32_t line_length =
        found ? static_cast<std::uint32_t>(static_cast<const unsigned char*>(found) - (chunk + p)) + 1 : n;
    if (mime.section == Section::part_headers && parse_header(context, chunk + p, line_length, false) == 1) {
        route_text(context, chunk + s, p + line_length - s);
        s = p + line_length;
        mime.section = Section::text;
    }
    if (found) end_of_line(context);
    return line_length;
}

// The held-back start of a line that turned out not to be a boundary line
// is text like any other: parsed as a header when in a part's header, routed.
void release_held(ChecksumContext& context) {
    MimeState& mime = context.mime;
    if (mime.held_length == 0) return;
    const std::uint32_t length = static_cast<std::uint32_t>(mime.held_length);
    mime.held_length = 0;
    if (mime.section == Section::part_headers) parse_header(context, mime.held, length, false);
    route_text(context, mime.held, length);
}

enum class SlotResult { failed, candidate, boundary_line };

// Matches a line against one slot: its text, two optional dashes, blanks, the line feed.
SlotResult match_slot(MimeState& mime, BoundarySlot& slot, const unsigned char* chunk, std::uint32_t& q,
                      std::uint32_t& r) {
    if (slot.matched < slot.length) {
        const std::uint32_t count = std::min<std::uint32_t>(slot.length - slot.matched, r);
        if (std::memcmp(chunk + q, slot.text + slot.matched, count) != 0) {
            fail_slot(mime, slot);
            return SlotResult::failed;
        }
        slot.matched = static_cast<std::uint8_t>(slot.matched + count);
        q += count;
        r -= count;
        if (r == 0) return SlotResult::candidate;
    }
    // Once the blanks have begun, no dash may follow, wherever a chunk ended.
    if (!slot.blanks && slot.matched == slot.length && chunk[q] == '-') {
        ++slot.matched;
        ++q;
        --r;
        if (r == 0) return SlotResult::candidate;
    }
    if (!slot.blanks && slot.matched == slot.length + 1) {
        if (chunk[q] != '-') {
            fail_slot(mime, slot);
            return SlotResult::failed;
        }
        ++slot.matched;
        ++q;
        --r;
        if (r == 0) return SlotResult::candidate;
    }
    slot.blanks = true;
    while (r > 0 && (chunk[q] == ' ' || chunk[q] == '\t' || chunk[q] == '\r')) {
        ++q;
        --r;
    }
    if (r == 0) return SlotResult::candidate;
    if (chunk[q] != '\n') {
        fail_slot(mime, slot);
        return SlotResult::failed;
    }
    return SlotResult::boundary_line;
}

// The line is a slot's boundary line: route what came before, then its canonical form.
void take_boundary_line(ChecksumContext& context, int index, const unsigned char* chunk, std::uint32_t p,
                        std::uint32_t& s) {
    MimeState& mime = context.mime;
    BoundarySlot& slot = mime.slots[index];
    if (p > s) route_text(context, chunk + s, p - s);
    mime.held_length = 0;
    mime.section = Section::boundary;
    route_text(context, reinterpret_cast<const unsigned char*>(slot.text), slot.length);
    if (slot.matched == slot.length + 2) {
        route_text(context, two_dashes, 2);
        mime.section = Section::epilogue;
        mime.boundary_count = static_cast<std::uint8_t>(index);
    } else {
        mime.section = Section::part_headers;
        mime.boundary_count = static_cast<std::uint8_t>(index + 1);
    }
    reset_part(context);
}

void hold_back(MimeState& mime, const unsigned char* text, std::uint32_t length) {
    std::memcpy(mime.held + mime.held_length, text, length);  // fits: longer lines are no candidates
    mime.held_length += static_cast<int>(length);
}

// Tries the current line against every slot still matching. Returns the bytes consumed.
std::uint32_t try_boundaries(ChecksumContext& context, const unsigned char* chunk, std::uint32_t& p, std::uint32_t n,
                             std::uint32_t& s) {
    MimeState& mime = context.mime;
    bool candidate = false;
    for (int index = 0; index < mime.boundary_count; ++index) {
        BoundarySlot& slot = mime.slots[index];
        if (slot.matched == slot_failed) continue;
        std::uint32_t q = p, r = n;
        SlotResult result = match_slot(mime, slot, chunk, q, r);
        // The line is judged the same however the chunks are cut: one too long to hold back is ordinary text.
        if (result != SlotResult::failed && static_cast<std::uint32_t>(mime.held_length) + (q - p) > mime_limits::held_line) {
            fail_slot(mime, slot);
            result = SlotResult::failed;
        }
        if (result == SlotResult::candidate) candidate = true;
        if (result != SlotResult::boundary_line) continue;
        take_boundary_line(context, index, chunk, p, s);
        const std::uint32_t consumed = q + 1 - p;
        p = s = q + 1;
        return consumed;
    }
    if (!candidate) return 0;
    hold_back(mime, chunk + p, n);
    return n;
}

}  // namespace

void scan_body(ChecksumContext& context, const unsigned char* chunk, std::uint32_t length) {
    MimeState& mime = context.mime;
    std::uint32_t p = 0, n = length, s = 0;
    while (n > 0) {
        if (mime.boundary_count == 0) {
            release_held(context);
            route_text(context, chunk + s, length - s);
            return;
        }
        if (mime.matching_count == 0) {
            release_held(context);
            const std::uint32_t taken = ordinary_line(context, chunk, p, n, s);
            p += taken;
            n -= taken;
            continue;
        }
        const std::uint32_t before = p;
        const std::uint32_t consumed = try_boundaries(context, chunk, p, n, s);
        if (consumed == n && p == before) {  // still a candidate at the chunk's end: held back
            n = 0;
            break;
        }
        if (consumed == 0) mime.matching_count = 0;  // every slot failed: an ordinary line
        n -= consumed;
    }
    if (p > s) route_text(context, chunk + s, p - s);
}

void route_text(ChecksumContext& context, const unsigned char* text, std::uint32_t length) {
    MimeState& mime = context.mime;
    if (mime.section != Section::text) {
        body_add(context.body, text, length);
        // One line feed for a run of non-text pieces, however many calls the
        // reads cut it into: inside a quoted web address each would count.
        if (!mime.fuzzy_line_fed) {
            fuzzy1_add(context.fuzzy1, line_feed, 1);
            fuzzy2_add(context.fuzzy2, context.fuzzy2_extras, line_feed, 1);
            mime.fuzzy_line_fed = true;
        }
        return;
    }
    mime.fuzzy_line_fed = false;
    if (mime.encoding == TransferEncoding::none) {
        if (length > 0) add_to_sums(context, text, length);
        return;
    }
    unsigned char decoded[mime_limits::decode_buffer];
    const unsigned char* cursor = text;
    std::uint32_t remaining = length;
    while (remaining > 0) {
        const int written = mime.encoding == TransferEncoding::quoted_printable
                                ? decode_qp(mime, cursor, remaining, decoded, sizeof decoded)
                                : decode_base64(mime, cursor, remaining, decoded, sizeof decoded);
        if (written > 0) add_to_sums(context, decoded, static_cast<std::uint32_t>(written));
    }
}

void reset_part(ChecksumContext& context) {
    MimeState& mime = context.mime;
    mime.matching_count = 0;
    mime.kind = ContentKind::text;
    mime.encoding = TransferEncoding::none;
    mime.qp_state = 0;
    mime.b64_group = 0;
    context.flags = static_cast<std::uint8_t>((context.flags | line_start_flag) & ~leading_cr_flag);
}

void start_mime(ChecksumContext& context) {
    MimeState& mime = context.mime;
    mime.section = Section::text;
    mime.parser_state = 0;
    mime.match_position = 0;
    mime.boundary_count = 0;
    for (auto& slot : mime.slots) slot = BoundarySlot{};
    mime.b64_bits = 0;
    mime.held_length = 0;
    mime.fuzzy_line_fed = false;
    context.flags = 0;
    reset_part(context);
}

int decode_qp(MimeState& mime, const unsigned char*& cursor, std::uint32_t& remaining, unsigned char* out,
              int capacity) {
    int written = 0;
    auto emit = [&](unsigned char c) { out[written++] = c; };
    auto take = [&]() {
        --remaining;
        return *cursor++;
    };
    while (remaining > 0 && written < capacity) {
        switch (mime.qp_state) {
            case 0: {
                const unsigned char c = take();
                if (c == '=') mime.qp_state = 1;
                else emit(c);
                break;
            }
            case 1: {
                mime.qp_c1 = take();
                const int digit = hex_value(mime.qp_c1);
                if (mime.qp_c1 == '\r') {
                    mime.qp_state = 2;
                } else if (mime.qp_c1 == '\n') {
                    mime.qp_state = 0;  // soft line break
                } else if (digit >= 0) {
                    mime.qp_first = static_cast<std::uint8_t>(digit);
                    mime.qp_state = 2;
                } else {
                    emit('=');
                    mime.qp_state = 3;
                }
                break;
            }
            case 2: {
                mime.qp_c2 = take();
                if (mime.qp_c1 == '\r') {
                    if (mime.qp_c2 == '\n') {
                        mime.qp_state = 0;
                    } else {
                        emit('=');
                        mime.qp_state = 4;
                    }
                } else if (const int digit = hex_value(mime.qp_c2); digit >= 0) {
                    emit(static_cast<unsigned char>(mime.qp_first * 16 + digit));
                    mime.qp_state = 0;
                } else {
                    emit('=');
                    mime.qp_state = 4;
                }
                break;
            }
            case 3: emit(mime.qp_c1); mime.qp_state = 0; break;
            case 4: emit(mime.qp_c1); mime.qp_state = 5; break;
            case 5: emit(mime.qp_c2); mime.qp_state = 0; break;
            default: mime.qp_state = 0; break;
        }
    }
    return written;
}

int decode_base64(MimeState& mime, const unsigned char*& cursor, std::uint32_t& remaining, unsigned char* out,
                  int capacity) {
    if (capacity < 3) return 0;
    const int limit = capacity - 3;
    int written = 0;
    while (remaining > 0) {
        const unsigned char c = *cursor++;
        --remaining;
        const int value = c < 128 ? base64_table.value[c] : b64_skip;
        if (value == b64_skip) continue;
        if (value != b64_pad) {
            mime.b64_bits = (mime.b64_bits << 6) | static_cast<std::uint32_t>(value);
            if (++mime.b64_group == 4) {
                out[written++] = static_cast<unsigned char>(mime.b64_bits >> 16);
                out[written++] = static_cast<unsigned char>(mime.b64_bits >> 8);
                out[written++] = static_cast<unsigned char>(mime.b64_bits);
                mime.b64_group = 0;
                if (written >= limit) break;
            }
            continue;
        }
        bool produced = false;
        if (mime.b64_group == 2) {
            out[written++] = static_cast<unsigned char>(mime.b64_bits >> 4);
            produced = true;
        } else if (mime.b64_group == 3) {
            out[written++] = static_cast<unsigned char>(mime.b64_bits >> 10);
            out[written++] = static_cast<unsigned char>(mime.b64_bits >> 2);
            produced = true;
        }
        mime.b64_group = 0;
        // A piece filled by the pad ends there; otherwise the pad opens the
        // next group as a sextet of value 1. Where pieces end thus changes
        // the texts of a mail whose base64 goes on after a pad: the
        // clearinghouse compares our texts with other clients', so the
        // definition holds over independence from the cuts.
        if (produced && written >= limit) {
#ifdef TARNWICK_FUZZ_HOOKS
            ++base64_pad_stops;
#endif
            break;
        }
        mime.b64_bits = 1;
        mime.b64_group = 1;
    }
    return written;
}

}  // namespace tarnwick
