// The URL skipper: web addresses in the text lose what changes between
// copies of a bulk mail (user parts, escapes, most of the host name, the path).
#include "checksum/accumulators.hpp"

#include <cstring>

namespace tarnwick {

namespace {

// The quote flags are set while the scheme is read and still steer where host and path end; the
// other three belong to one host and are cleared at its start.
constexpr std::uint8_t cut_flag = 0x02, percent_flag = 0x04, digit_flag = 0x08, single_quote_flag = 0x10,
                       double_quote_flag = 0x20;

enum SkipState : std::uint8_t {
    idle = 0, after_equals = 1, after_quote = 2, h = 3, ht = 4, htt = 5, http = 6, https = 7, colon = 8,
    slash = 9, host_start = 10, host = 11, path = 12,
};

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Lower case suffices, because url_step folds each character before it gets here.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_line_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops the host gathered so far. The next character makes url_step set up a fresh host, with
// count and the noted dot reset.
void restart_host(UrlSkip& url, FuzzySum& sum) {
    sum.write = url.start;
    url.state = host_start;
}

// Keeps only the last two labels: the label before the noted dot moves down to the host's start.
void cut_label(UrlSkip& url, FuzzySum& sum) {
    url.flags &= static_cast<std::uint8_t>(~cut_flag);
    // With start 10, dot 13 and write 20, the seven bytes from 13 move to 10, and write and dot
    // both become 17. The ranges may overlap, hence memmove.
    const int moved = sum.write > url.dot ? sum.write - url.dot : 0;
    if (moved > 0 && url.dot > url.start) std::memmove(sum.buffer + url.start, sum.buffer + url.dot, static_cast<std::size_t>(moved));
    sum.write = url.start + moved;
    url.dot = sum.write;
}

// For fuzzy1 the first dot is only noted; a later one requests a cut, which host_step makes at the
// next character that is no dot. For fuzzy2 no dot is noted, so no label is cut.
int host_dot(UrlSkip& url, FuzzySum& sum, UrlVariant variant) {
    url.flags &= static_cast<std::uint8_t>(~cut_flag);
    if (variant == UrlVariant::fuzzy2) return url_host_dot;
    if (url.dot >= 0) {
        url.flags |= cut_flag;
    } else if (sum.write >= url.start + checksum_limits::host_limit) {
        // A first label that has reached the limit is dropped whole, and dot stays -1, so the next
        // dot counts as the first.
        sum.write = url.start;
    } else {
        url.dot = sum.write;
    }
    return url_host_dot;
}

// Classifies one host character. The order of tests matters: dots come first, then a pending cut
// is made before the character can end the host. A second pass happens only for a decoded escape.
int host_step(UrlSkip& url, unsigned char& c, FuzzySum& sum, UrlVariant variant) {
    ++url.count;
    for (;;) {
        if (c == '.') return host_dot(url, sum, variant);
        if (url.flags & cut_flag) cut_label(url, sum);
        if (c == '/') {
            if (variant == UrlVariant::fuzzy1) url.state = path;
            return url_host_end;
        }
        // A quote mark ends the host only if its own flag is set.
        if ((c == '"' && (url.flags & double_quote_flag)) || (c == '\'' && (url.flags & single_quote_flag))) {
            url.state = idle;
            return url_host_end;
        }
        if ((c == '<' || c == '>') && !(url.flags & (single_quote_flag | double_quote_flag))) {
            url.state = idle;
            return url_host_end;
        }
        // Unlike in a path, a blank ends the host even inside quotes.
        if (is_line_space(c)) {
            url.state = idle;
            return url_host_end;
        }
        if (c == '@') {
            restart_host(url, sum);
            return url_host_restart;
        }
        if (c == '%') {
            url.flags = static_cast<std::uint8_t>((url.flags | percent_flag) & ~digit_flag);
            return url_skip;
        }
        if (url.flags & percent_flag) {
            const int value = hex_value(c);
            // A malformed escape discards the host gathered so far, just as "@" does.
            if (value < 0) {
                restart_host(url, sum);
                return url_host_restart;
            }
            if (!(url.flags & digit_flag)) {
                url.first_digit = static_cast<std::uint8_t>(value * 16);
                url.flags |= digit_flag;
                c = static_cast<unsigned char>(value);
                return url_skip;
            }
            // For "%2e" the digits give 32 + 14 = 46, a dot, which then acts like one written
            // plainly. The caller sees the decoded character through c.
            c = fold(static_cast<unsigned char>(url.first_digit + value));
            url.flags &= static_cast<std::uint8_t>(~(percent_flag | digit_flag));
            continue;  // the decoded character is tested from the start
        }
        if (sum.write < url.start + checksum_limits::host_limit) return url_host_char;
        // Characters past the limit are skipped until count, which includes dots and escapes,
        // exceeds the give-up length; then the text counts as ordinary again.
        if (url.count > checksum_limits::address_give_up) {
            url.state = idle;
            return url_ordinary;
        }
        return url_skip;
    }
}

// Skips the path. The count runs on from the host, so the give-up length covers both together.
int path_step(UrlSkip& url, unsigned char c) {
    ++url.count;
    if (c == '"' || c == '\'') {
        url.state = idle;
        return url_skip;
    }
    if (c == ' ' || c == '>' || c == '\n' || c == '\t' || c == '\r') {
        // Inside quotes a blank, line end or ">" does not end the path, until the count passes the
        // give-up length; a quote mark that is never closed thus cannot swallow the remaining
        // text.
        if ((url.flags & (single_quote_flag | double_quote_flag)) && url.count <= checksum_limits::address_give_up)
            return url_skip;
        url.count = 0;
        url.state = idle;
        return url_ordinary;
    }
    return url_skip;
}

// The scheme "http://" or "https://", possibly after "=" and a quote.
int scheme_step(UrlSkip& url, unsigned char c) {
    switch (url.state) {
        case idle:
            if (c == 'h') {
                // No "=" and quote came directly before, so flags of an earlier address must not
                // apply.
                url.flags = 0;
                url.state = h;
            } else if (c == '=') {
                url.state = after_equals;
            }
            return url_ordinary;
        case after_equals:
            if (c == 'h') {
                url.flags &= static_cast<std::uint8_t>(~(single_quote_flag | double_quote_flag));
                url.state = h;
            } else if (c == '"') {
                url.flags |= double_quote_flag;
                url.state = after_quote;
            } else if (c == '\'') {
                url.flags |= single_quote_flag;
                url.state = after_quote;
            } else {
                url.state = idle;
            }
            return url_ordinary;
        case after_quote: url.state = c == 'h' ? h : idle; return url_ordinary;
        case h: url.state = c == 't' ? ht : idle; return url_ordinary;
        case ht: url.state = c == 't' ? htt : idle; return url_ordinary;
        case htt: url.state = c == 'p' ? http : idle; return url_ordinary;
        case http:
            url.state = c == 's' ? https : c == ':' ? colon : idle;
            return url_ordinary;
        case https: url.state = c == ':' ? colon : idle; return url_ordinary;
        case colon: url.state = c == '/' ? slash : idle; return url_ordinary;
        case slash:
            if (c == '/') {
                url.state = host_start;
                // Only the second slash proves an address; the scheme's characters before it were
                // all reported as ordinary text.
                return url_make_room;
            }
            url.state = idle;
            return url_ordinary;
        default: return url_ordinary;
    }
}

}  // namespace

// Runs one character through the state machine and may change c, by folding or decoding, so the
// caller must use c as it is afterwards.
int url_step(UrlSkip& url, unsigned char& c, FuzzySum& sum, UrlVariant variant) {
    c = fold(c);
    if (url.state == host_start) {
        // Taken at the first host character, not at the second slash, so it follows wherever write
        // stands by then.
        url.start = sum.write;
        url.dot = -1;
        url.count = 0;
        url.flags &= static_cast<std::uint8_t>(~(cut_flag | percent_flag | digit_flag));
        url.state = host;
    }
    if (url.state == host) return host_step(url, c, sum, variant);
    if (url.state == path) return variant == UrlVariant::fuzzy1 ? path_step(url, c) : url_ordinary;
    return scheme_step(url, c);
}

}  // namespace tarnwick
