/*
 * Formats text into a vbuf, taking each conversion apart and rebuilding it as a small format of
 * its own. Ordinary characters and plain strings are added one by one; numbers, pointers and
 * padded or cut strings are printed by snprintf straight into the buffer, after its space function
 * has made room. Arguments are consumed strictly in format order, so a letter that does not match
 * its argument also upsets those after it. An unknown letter is a panic.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/diag.hpp"
#include "support/vbuf.hpp"
#include "support/vstring.hpp"

namespace tarnwick {

namespace {

constexpr long integer_margin = 16;
constexpr long floating_margin = 340;

// The conversion being collected, "%" up to its letter.
vstring* conversion() {
    // Allocated once and shared by all calls; each conversion starts it afresh with "%".
    static vstring* scratch = vstring_alloc(16);
    return scratch;
}

void add_text(vbuf* bp, const char* text) {
    while (*text) vbuf_put(bp, static_cast<unsigned char>(*text++));
}

// A width or a precision: "*" takes the next int argument, else a run of digits.
int collect_number(const unsigned char*& cp, vstring* collected, va_list& ap) {
    if (*cp == '*') {
        const int value = va_arg(ap, int);
        char digits[16];
        // The value replaces the star in the collected text: "%*d" with 8 becomes "%8d", so that
        // snprintf needs only the one argument.
        std::snprintf(digits, sizeof digits, "%d", value);
        vstring_append_text(collected, digits);
        ++cp;
        return value;
    }
    int value = 0;
    while (std::isdigit(*cp)) {
        // The cap keeps the next step within int: 16777216 * 10 + 9 still fits.
        value = std::min(value * 10 + (*cp - '0'), 1 << 24);
        vbuf_put(&collected->buf, *cp++);
    }
    return value;
}

// Prints one argument through the system's formatter at ptr, with room for it.
template <typename Argument>
bool print_at_ptr(vbuf* bp, long room, const char* collected, Argument argument) {
    for (;;) {
        if (bp->space(bp, room) != 0) return false;
        const int written = std::snprintf(reinterpret_cast<char*>(bp->ptr), static_cast<std::size_t>(bp->cnt), collected, argument);
        if (written < 0) return true;
        // snprintf also writes a terminator, so a result equal to cnt was cut short. With 16 bytes
        // free and 20 characters to print, the next round asks for 21. The terminator is not
        // counted, and the next character overwrites it.
        if (written < bp->cnt) {
            bp->ptr += written;
            bp->cnt -= written;
            return true;
        }
        room = written + 1;  // wider than the margin allowed for: make room and print again
    }
}

}  // namespace

vbuf* vbuf_print(vbuf* bp, const char* format, va_list ap) {
    va_list args;
    // The copy is a true va_list object that collect_number can advance by reference; a va_list
    // parameter may have decayed to a pointer, as on x86-64.
    va_copy(args, ap);
    vstring* collected = conversion();
    for (const auto* cp = reinterpret_cast<const unsigned char*>(format); *cp; ++cp) {
        if (*cp != '%') {
            vbuf_put(bp, *cp);
            continue;
        }
        if (cp[1] == '%') {
            vbuf_put(bp, '%');
            ++cp;
            continue;
        }
        vstring_copy_text(collected, "%");
        ++cp;
        // Flags must come in this order, each at most once: "%-05d" is read in full, while "%0-5d"
        // leaves "-" as the conversion letter and panics.
        for (const char flag : {'-', '+', '0'})
            if (*cp == flag) vbuf_put(&collected->buf, *cp++);
        const int width = collect_number(cp, collected, args);
        // -1 stands for no precision, which keeps "%s" apart from "%.0s".
        int precision = -1;
        if (*cp == '.') {
            vbuf_put(&collected->buf, *cp++);
            precision = collect_number(cp, collected, args);
        }
        const bool is_long = *cp == 'l';
        if (is_long) vbuf_put(&collected->buf, *cp++);
        // The format ended inside a conversion; what was collected is dropped.
        if (*cp == 0) break;
        vbuf_put(&collected->buf, *cp);
        vstring_terminate(collected);
        const long room = std::max(width, precision);
        const char* text = vstring_str(collected);
        bool printed = true;
        switch (*cp) {
            case 'c': case 'd': case 'o': case 'u': case 'x': case 'X':
                printed = is_long ? print_at_ptr(bp, room + integer_margin, text, va_arg(args, long))
                                  : print_at_ptr(bp, room + integer_margin, text, va_arg(args, int));
                break;
            case 'p':
                printed = print_at_ptr(bp, room + integer_margin, text, va_arg(args, void*));
                break;
            case 'e': case 'f': case 'g':
                printed = print_at_ptr(bp, room + floating_margin, text, va_arg(args, double));
                break;
            case 's': {
                const char* string = va_arg(args, const char*);
                // Only padding or cutting needs snprintf: "%5s" pads "abc" but copies "abcdef"
                // directly. With a precision strlen is not reached, so such a string may lack a
                // terminator within that many characters.
                if (precision >= 0 || static_cast<std::size_t>(std::max(width, 0)) > std::strlen(string))
                    printed = print_at_ptr(bp, room + integer_margin, text, string);
                else
                    add_text(bp, string);
                break;
            }
            case 'm':
                add_text(bp, std::strerror(errno));
                break;
            default:
                diag_panic("vbuf_print: unknown format type: %c", *cp);
        }
        // Printing stops only when no room could be made; text added so far stays in the buffer.
        if (!printed) break;
    }
    va_end(args);
    return bp;
}

}  // namespace tarnwick
