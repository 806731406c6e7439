// The MIME header parser: only Content-Type (its kind and multipart boundary)
// and Content-Transfer-Encoding matter. It runs incrementally over pieces of
// a field, so a field may be cut anywhere.
#include <cctype>
#include <algorithm>
#include <cstring>

#include "checksum/mime_decoder.hpp"

namespace tarnwick {

namespace {

// Parser states; the numbers are those of the header table.
enum ParserState : std::uint8_t {
    // The state and the match position live in the MimeState, so a piece may end in the middle of
    // a word and the next one goes on from there. In idle the rest of the field is ignored.
    idle = 0, content_t = 1, ransfer_encoding = 2, encoding_value = 3, ype = 4, type_value = 5,
    quoted_printable = 6, base64 = 7, text_type = 8, html_subtype = 9, multipart = 15, skip_param = 16,
    next_param = 17, boundary_name = 18, boundary_value = 19,
    after_content_t = 20,  // "Content-T" matched: the next character tells which field
};

struct Cursor {
    const unsigned char* at;
    std::uint32_t left;
    void advance(std::uint32_t n) {
        at += n;
        left -= n;
    }
};

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
unsigned char lower(unsigned char c) { return static_cast<unsigned char>(std::tolower(c)); }

// Matches the rest of a fixed word without regard to case; 1 when it is complete.
int match_literal(MimeState& mime, Cursor& cursor, const char* word, std::uint8_t next, std::uint8_t fail) {
    // Only the part of the word not matched yet is compared: after a piece ending in "Cont",
    // match_position is 4 and the next piece has to go on with "ent-T".
    const std::uint32_t word_left = static_cast<std::uint32_t>(std::strlen(word)) - mime.match_position;
    const std::uint32_t compared = std::min(word_left, cursor.left);
    for (std::uint32_t i = 0; i < compared; ++i) {
        if (lower(cursor.at[i]) != lower(static_cast<unsigned char>(word[mime.match_position + i]))) {
            // The cursor has not moved, so the state given as fail reads this piece again from
            // where the comparison began.
            mime.parser_state = fail;
            mime.match_position = 0;
            return 0;
        }
    }
    cursor.advance(compared);
    mime.match_position = static_cast<std::uint8_t>(mime.match_position + compared);
    // Out of text, not a mismatch: the state stays as it is, and the returned 0 alone does not
    // tell the two apart.
    if (compared < word_left) return 0;
    mime.match_position = 0;
    mime.parser_state = next;
    return 1;
}

int skip_blanks(Cursor& cursor) {
    while (cursor.left > 0 && is_blank(*cursor.at)) cursor.advance(1);
    return cursor.left > 0 ? 1 : 0;
}

// Stops after a semicolon or in front of a blank; 0 when the text ran out first, so that the
// skipping goes on with the next piece.
int skip_parameter(Cursor& cursor) {
    while (cursor.left > 0) {
        if (is_blank(*cursor.at)) return 1;
        const bool semicolon = *cursor.at == ';';
        cursor.advance(1);
        if (semicolon) return 1;
    }
    return 0;
}

void start_boundary(ChecksumContext& context, bool message_level) {
    MimeState& mime = context.mime;
    if (message_level) {
        // A boundary in the message header starts the list afresh, while one in a part's header is
        // added behind those already there.
        mime.boundary_count = 0;
        mime.matching_count = 1;
    }
    if (mime.boundary_count >= mime_limits::max_boundaries) {
        mime.parser_state = idle;
        return;
    }
    BoundarySlot& slot = mime.slots[mime.boundary_count];
    // Delimiter lines in a MIME body begin with two hyphens, so these are stored as part of the
    // boundary text and counted in its length.
    std::memcpy(slot.text, "--", 2);
    slot.length = 2;
    slot.matched = 0;
    slot.blanks = false;
    context.flags &= static_cast<std::uint8_t>(~boundary_quote_flag);
}

// Reads the boundary value a character at a time; false when the text ran out.
bool read_boundary_value(ChecksumContext& context, Cursor& cursor) {
    MimeState& mime = context.mime;
    BoundarySlot& slot = mime.slots[mime.boundary_count];
    while (cursor.left > 0) {
        const unsigned char c = *cursor.at;
        cursor.advance(1);
        const bool quoted = context.flags & boundary_quote_flag;
        // A line feed ends the value even inside quotes, blanks and semicolons only outside them.
        // The value "a b;c" in quotes, followed by a line feed, is stored as --a b;c with length
        // 7.
        bool ends = c == '\n' || (!quoted && (c == ' ' || c == '\t' || c == ';'));
        if (ends) {
            // Only now does the slot count. Until here the value is built in the slot just past
            // the counted ones, so a value given up halfway adds nothing to the list.
            ++mime.boundary_count;
            mime.parser_state = idle;
            return true;
        }
        if (c == '\r') continue;
        if (c == '"') {
            context.flags ^= boundary_quote_flag;
            continue;
        }
        if (slot.length >= mime_limits::boundary_text) {  // too long: the value is dropped
            mime.parser_state = idle;
            return true;
        }
        slot.text[slot.length++] = static_cast<char>(c);
    }
    return false;
}

// One step of the state machine; false when it has to stop for this text.
bool parser_step(ChecksumContext& context, Cursor& cursor, bool message_level) {
    MimeState& mime = context.mime;
    switch (mime.parser_state) {
        case idle: return false;
        case content_t: match_literal(mime, cursor, "Content-T", after_content_t, idle); return true;
        case after_content_t: {
            if (cursor.left == 0) return false;
            const unsigned char c = lower(*cursor.at);
            mime.parser_state = c == 'r' ? ransfer_encoding : c == 'y' ? ype : idle;  // the word goes on from it
            return mime.parser_state != idle;
        }
        case ransfer_encoding: match_literal(mime, cursor, "ransfer-Encoding:", encoding_value, idle); return true;
        case encoding_value: {
            if (!skip_blanks(cursor)) return false;
            const unsigned char c = lower(*cursor.at);
            // The first letter picks the word, which is then compared in full, so "8bit" or a
            // misspelt name leaves the encoding as it was.
            mime.parser_state = c == 'q' ? quoted_printable : c == 'b' ? base64 : idle;
            return mime.parser_state != idle;
        }
        case ype: match_literal(mime, cursor, "ype:", type_value, idle); return true;
        case type_value: {
            if (!skip_blanks(cursor)) return false;
            const unsigned char c = lower(*cursor.at);
            if (c == 'm') {
                const bool room = message_level || mime.boundary_count < mime_limits::max_boundaries;
                mime.parser_state = room ? multipart : idle;
            } else if (c == 't') {
                mime.parser_state = text_type;
            } else {
                mime.kind = ContentKind::other;
                mime.parser_state = idle;
            }
            return mime.parser_state != idle;
        }
        case quoted_printable:
            if (match_literal(mime, cursor, "quoted-printable", idle, idle)) mime.encoding = TransferEncoding::quoted_printable;
            return true;
        case base64:
            if (match_literal(mime, cursor, "base64", idle, idle)) mime.encoding = TransferEncoding::base64;
            return true;
        case text_type:
            // Set before the subtype is seen: "text/plain" fails at "/html" and stays text,
            // "text/html" goes on to html.
            if (match_literal(mime, cursor, "text", html_subtype, idle)) mime.kind = ContentKind::text;
            return true;
        case html_subtype:
            // Whether it matches or not, the rest of the field is not interpreted.
            if (match_literal(mime, cursor, "/html", idle, idle)) mime.kind = ContentKind::html;
            return true;
        case multipart: match_literal(mime, cursor, "multipart", skip_param, idle); return true;
        case skip_param:
            if (!skip_parameter(cursor)) return false;
            mime.parser_state = next_param;
            return true;
        case next_param:
            if (!skip_blanks(cursor)) return false;
            mime.parser_state = boundary_name;
            return true;
        case boundary_name:
            // start_boundary must run after the match has set boundary_value, since it puts the
            // state back to idle when the slots are full. Another parameter name returns to
            // skip_param and so to the next parameter.
            if (match_literal(mime, cursor, "boundary=", boundary_value, skip_param)) start_boundary(context, message_level);
            return true;
        case boundary_value: return read_boundary_value(context, cursor);
        default: mime.parser_state = idle; return false;
    }
}

}  // namespace

int parse_header(ChecksumContext& context, const unsigned char* text, std::uint32_t length, bool message_level) {
    Cursor cursor{text, length};
    if (!message_level && (context.flags & line_start_flag)) {
        // One leading CR is skipped, also when a chunk ended right after it.
        if (cursor.left > 0 && *cursor.at == '\r' && !(context.flags & leading_cr_flag)) {
            cursor.advance(1);
            context.flags |= leading_cr_flag;
        }
        if (cursor.left == 0) return 0;
        // An empty line ends the part's header. The flags stay set, and the line feed is left to
        // the caller.
        if (*cursor.at == '\n') return 1;
        // A line starting with a blank or tab continues the field before it, so the state is kept:
        // after "multipart/mixed;" the boundary may stand on the next line.
        if (*cursor.at != ' ' && *cursor.at != '\t') {
            context.mime.parser_state = content_t;
            context.mime.match_position = 0;
        }
        context.flags &= static_cast<std::uint8_t>(~(line_start_flag | leading_cr_flag));
    }
    while (cursor.left > 0 && parser_step(context, cursor, message_level)) {
    }
    return 0;
}

void parse_message_header(ChecksumContext& context, const unsigned char* field, std::uint32_t length) {
    MimeState& mime = context.mime;
    mime.parser_state = content_t;
    mime.match_position = 0;
    parse_header(context, field, length, true);
    // The delivered text may be cut short in the middle of a boundary value; the added line feed
    // ends that value, so it is counted with the characters it has.
    if (mime.parser_state != idle) {
        static constexpr unsigned char line_feed = '\n';
        parse_header(context, &line_feed, 1, true);
    }
    if (mime.boundary_count > 0) mime.section = Section::preamble;
    // Message-level parsing passes over the line-start handling, so the flags are set here for the
    // body, which begins at a line start.
    context.flags = static_cast<std::uint8_t>((context.flags | line_start_flag) & ~leading_cr_flag);
}

}  // namespace tarnwick
