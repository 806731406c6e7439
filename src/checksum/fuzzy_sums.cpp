// Fuzzy1 and Fuzzy2: normalised text in a small buffer that is hashed only
// once no later character can change it (greeting lines, host-name cuts).
#include <algorithm>
#include <cstring>

#include "checksum/accumulators.hpp"

namespace tarnwick {

namespace {

using namespace checksum_limits;

constexpr int no_line = -1;

// The sums that a flush feeds: Fuzzy2 also feeds its outside-quotes sum.
struct Sink {
    FuzzySum& sum;
    Fuzzy2Extras* extras;  // null for Fuzzy1
};

// Hashes the first n buffered bytes, within the 4096-byte limit. False once the limit is reached.
bool flush(Sink sink, int n) {
    if (n <= 0) return sink.sum.total < fuzzy_hash_limit;
    FuzzySum& sum = sink.sum;
    const std::uint32_t count = std::min<std::uint32_t>(static_cast<std::uint32_t>(n), fuzzy_hash_limit - sum.total);
    md5_update(sum.md5, sum.buffer, count);
    sum.total += count;
    if (sink.extras && !sink.extras->quote) {
        Fuzzy2Extras& extras = *sink.extras;
        // Never beyond what the main sum took: the outside sum never holds more than it.
        const std::uint32_t outside = std::min<std::uint32_t>(count, fuzzy_hash_limit - extras.outside_total);
        md5_update(extras.outside, sum.buffer, outside);
        extras.outside_total += outside;
    }
    return sum.total < fuzzy_hash_limit;
}

// Buffered text moved down by count bytes: a web address under way keeps
// pointing at its own text (or at the buffer's start when that was hashed),
// never at bytes already hashed, whatever the moment of the flush.
void shift_address(FuzzySum& sum, int count) {
    sum.url.start = std::max(0, sum.url.start - count);
    if (sum.url.dot >= 0) sum.url.dot = std::max(0, sum.url.dot - count);
}

bool flush_all(Sink sink) {
    const int flushed = sink.sum.write;
    const bool below = flush(sink, flushed);
    sink.sum.write = 0;
    sink.sum.line_start = no_line;
    shift_address(sink.sum, flushed);
    return below;
}

// Leaves room for a host name: the current line stays whole when it is short.
bool make_room(Sink sink) {
    FuzzySum& sum = sink.sum;
    if (sum.write < room_threshold) return true;
    if (sum.line_start != no_line && sum.write - sum.line_start <= line_window) {
        const bool below = flush(sink, sum.line_start);
        std::memmove(sum.buffer, sum.buffer + sum.line_start, static_cast<std::size_t>(sum.write - sum.line_start));
        sum.write -= sum.line_start;
        shift_address(sum, sum.line_start);
        sum.line_start = 0;
        return below;
    }
    return flush_all(sink);
}

bool store(Sink sink, unsigned char c) {
    FuzzySum& sum = sink.sum;
    sum.buffer[sum.write++] = c;
    if (sum.write >= store_flush_at) return flush_all(sink);
    return true;
}

bool forget_greeting_line(FuzzySum& sum) {
    if (sum.line_start == no_line) return false;
    const int length = sum.write - sum.line_start;
    if (length < 1 || length > line_window || !is_greeting(sum.buffer + sum.line_start, length)) return false;
    sum.write = sum.line_start;
    return true;
}

bool line_feed(Sink sink) {
    FuzzySum& sum = sink.sum;
    bool below = true;
    if (sum.write >= line_feed_flush_at) {
        below = flush(sink, sum.write);
        shift_address(sum, sum.write);
        sum.write = 0;
    }
    sum.line_start = sum.write;
    return below;
}

// "h" and "=" start the web-address skipper, "<" the html matcher.
struct BeforeHtmlTable {
    bool moves[256];
    constexpr BeforeHtmlTable() : moves() {
        for (const char c : {'h', 'H', '=', '<'}) moves[static_cast<unsigned char>(c)] = true;
    }
};
constexpr BeforeHtmlTable before_html;

inline bool moves_before_html(unsigned char c) { return before_html.moves[c]; }

bool is_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool stopped(const FuzzySum& sum) { return !sum.valid || sum.total >= fuzzy_hash_limit; }

bool finish_fuzzy_valid(FuzzySum& sum) {
    if (sum.valid && sum.total < fuzzy_minimum) sum.valid = false;
    return sum.valid;
}

bool starts_with(const unsigned char* text, int length, const char* word, int minimum) {
    const int word_length = static_cast<int>(std::strlen(word));
    return length > minimum && std::memcmp(text, word, static_cast<std::size_t>(word_length)) == 0;
}

}  // namespace

void start_fuzzy(FuzzySum& sum) {
    sum.valid = true;
    sum.url = UrlSkip{};
    sum.total = 0;
    sum.write = 0;
    sum.line_start = 0;
    md5_init(sum.md5);
}

void start_fuzzy2_extras(Fuzzy2Extras& extras) {
    extras = Fuzzy2Extras{};
    md5_init(extras.outside);
}

int is_greeting(const unsigned char* line, int length) {
    return starts_with(line, length, "dear", 4) || starts_with(line, length, "hello", 5) ||
           starts_with(line, length, "greeting", 8) || starts_with(line, length, "date", 4);
}

void fuzzy1_add(FuzzySum& sum, const unsigned char* text, std::uint32_t length) {
    if (stopped(sum)) return;
    const Sink sink{sum, nullptr};
    for (std::uint32_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        const int code = url_step(sum.url, c, sum, UrlVariant::fuzzy1);
        bool below = true;
        if (code == url_skip) continue;
        if (code == url_make_room) {
            below = make_room(sink);
        } else if (is_letter(c)) {
            below = store(sink, c);
        } else if (c == '\n' && !forget_greeting_line(sum)) {
            below = line_feed(sink);
        }
        if (!below) return;
    }
}

void fuzzy2_add(FuzzySum& sum, Fuzzy2Extras& extras, const unsigned char* text, std::uint32_t length) {
    if (stopped(sum)) return;
    const Sink sink{sum, &extras};
    for (std::uint32_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        // Before the first html tag nothing is stored: with no web address
        // under way, only the bytes that move the skipper or the html matcher count.
        if (extras.html_match == 0 && sum.url.state == 0 && !moves_before_html(c)) continue;
        const int code = url_step(sum.url, c, sum, UrlVariant::fuzzy2);
        if (tag_filter(extras, c) <= 0 || code == url_skip) continue;
        bool below = true;
        if (code == url_make_room) {
            below = make_room(sink);
        } else if (is_letter(c) || is_digit(c)) {
            below = store(sink, c);
        } else if (c == '"') {
            below = flush_all(sink);
            sum.line_start = 0;
            extras.quote = !extras.quote;
        } else if (c == '\n') {
            below = line_feed(sink);
        }
        if (!below) return;
    }
}

int tag_filter(Fuzzy2Extras& extras, unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
        return (c == '\n' && extras.html_match == 5) ? 1 : -1;
    if (extras.html_match < 5) {
        static constexpr char html[] = "<html";
        if (c == static_cast<unsigned char>(html[extras.html_match])) {
            ++extras.html_match;
        } else if (extras.html_match >= 2) {
            extras.html_match = 0;
        }
        if (extras.html_match < 5) return extras.tag_mode;
    }
    if (c == '<') {
        extras.tag_mode = 0;
    } else if (c == '>') {
        extras.tag_mode = -1;
    } else {
        if (extras.tag_mode == 0) extras.tag_mode = ((c >= '1' && c <= '9') || is_letter(c)) ? 1 : -1;
        if (extras.tag_mode == 1) link_detector(extras, c);
    }
    return extras.tag_mode;
}

void link_detector(Fuzzy2Extras& extras, unsigned char c) {
    if (extras.web_link) return;
    auto next = [&](unsigned char expected, std::uint8_t state) { extras.link_state = c == expected ? state : 0; };
    switch (extras.link_state) {
        case 0: extras.link_state = c == 'h' ? 1 : c == 'c' ? 7 : 0; break;
        case 1: next('t', 2); break;
        case 2: next('t', 3); break;
        case 3: next('p', 4); break;
        case 4: extras.link_state = c == 's' ? 4 : c == ':' ? 5 : 0; break;
        case 5: next('/', 6); break;
        case 6:
            if (c == '/') extras.web_link = true;
            extras.link_state = 0;
            break;
        case 7: next('i', 8); break;
        case 8: next('d', 9); break;
        case 9:
            if (c == ':') extras.content_id = true;
            extras.link_state = 0;
            break;
        default: extras.link_state = 0; break;
    }
}

// Buffered text is hashed when the buffer needs room, at long lines, at
// Fuzzy2's quotes and at the end of the message - never because a call of
// the accumulator ended, so that the result, and the point where the 4096-byte
// limit stops the accumulator, do not depend on how the body was cut into
// reads. At the end everything still buffered is hashed; a message whose last
// line never ends (its line feeds swallowed inside a quoted web address)
// keeps that line.
static void flush_remaining(Sink sink) {
    if (stopped(sink.sum)) return;
    flush(sink, sink.sum.write);
    sink.sum.write = 0;
    sink.sum.line_start = 0;
}

bool finish_fuzzy1(FuzzySum& sum, unsigned char digest[16]) {
    flush_remaining({sum, nullptr});
    if (!finish_fuzzy_valid(sum)) return false;
    md5_final(digest, sum.md5);
    return true;
}

bool finish_fuzzy2(FuzzySum& sum, Fuzzy2Extras& extras, unsigned char digest[16]) {
    flush_remaining({sum, &extras});
    if (!finish_fuzzy_valid(sum)) return false;
    if (extras.web_link) {
        md5_final(digest, sum.md5);
        return true;
    }
    if (extras.content_id) {
        md5_final(digest, extras.outside);
        return true;
    }
    sum.valid = false;
    return false;
}

}  // namespace tarnwick
