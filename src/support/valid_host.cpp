/*
 * Checks host names and numeric addresses character by character, without any lookup.
 * valid_hostname tracks the length of the current label, and valid_hostaddr tests either the
 * character set of an address with a colon or the four octets of a dotted one. valid_hostliteral
 * strips the brackets and leaves the inside to valid_hostaddr. The first problem found decides the
 * result; gripe only adds the warning. Arguments must be terminated strings, not null.
 */
#include "support/valid_host.hpp"

#include <cctype>
#include <cstring>
#include <string>

#include "support/diag.hpp"

namespace tarnwick {

namespace {

constexpr int max_label_length = 63;
constexpr std::size_t max_name_length = 255;
constexpr int max_octet_value = 255;
constexpr int octet_count = 4;
constexpr std::ptrdiff_t max_literal_length = 100;
constexpr const char* ipv6_characters = ":./0123456789abcdefABCDEF";

bool is_digit(unsigned char c) { return std::isdigit(c) != 0; }
bool is_name_character(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

}  // namespace

int valid_hostname(const char* name, int gripe) {
    constexpr const char* self = "valid_hostname";
    if (*name == 0) {
        if (gripe) diag_warn("%s: empty hostname", self);
        return 0;
    }
    int label_length = 0;
    bool numeric = true;
    for (const char* cp = name; *cp; ++cp) {
        const auto ch = static_cast<unsigned char>(*cp);
        if (is_name_character(ch)) {
            // The 63rd character of a label passes and the 64th is refused.
            if (++label_length > max_label_length) {
                if (gripe) diag_warn("%s: hostname label too long: %.100s", self, name);
                return 0;
            }
            if (!is_digit(ch)) numeric = false;
        } else if (ch == '.') {
            // A zero length catches a leading dot and the second dot of "a..b"; the look ahead
            // catches the trailing dot of "a.".
            if (label_length == 0 || cp[1] == 0) {
                if (gripe) diag_warn("%s: misplaced delimiter: %.100s", self, name);
                return 0;
            }
            label_length = 0;
        } else if (ch == '-') {
            // A count of 1 means the hyphen opens the label. No limit check is needed here: a
            // label cannot end in a hyphen, so a later name character sees the full count.
            if (++label_length == 1 || cp[1] == 0 || cp[1] == '.') {
                if (gripe) diag_warn("%s: misplaced hyphen: %.100s", self, name);
                return 0;
            }
        } else {
            if (gripe) diag_warn("%s: invalid character %d(decimal): %.100s", self, ch, name);
            return 0;
        }
    }
    if (numeric && gripe) diag_warn("%s: numeric hostname: %.100s", self, name);
    if (const std::size_t length = std::strlen(name); length > max_name_length) {
        if (gripe) diag_warn("%s: bad length %d for %.100s...", self, static_cast<int>(length), name);
        return 0;
    }
    return 1;
}

int valid_hostaddr(const char* address, int gripe) {
    constexpr const char* self = "valid_hostaddr";
    if (*address == 0) {
        if (gripe) diag_warn("%s: empty address", self);
        return 0;
    }
    if (std::strchr(address, ':')) {
        const std::size_t bad = std::strspn(address, ipv6_characters);
        // strspn gives the index of the first character outside the set; finding the terminator
        // there means that all characters belong to it.
        if (address[bad] == 0) return 1;
        if (gripe) diag_warn("%s: invalid character %d(decimal): %.100s", self, static_cast<unsigned char>(address[bad]), address);
        return 0;
    }
    int octets = 0, value = 0;
    bool in_octet = false;
    for (const char* cp = address; *cp; ++cp) {
        const auto ch = static_cast<unsigned char>(*cp);
        if (is_digit(ch)) {
            // The first digit after a dot, or at the start, opens a new octet and counts it.
            if (!in_octet) {
                in_octet = true;
                ++octets;
                value = 0;
            }
            value = value * 10 + (ch - '0');
            // Testing after each digit also keeps value small: it is at most 255 * 10 + 9 = 2559
            // before the refusal.
            if (value > max_octet_value) {
                if (gripe) diag_warn("%s: invalid octet value: %.100s", self, address);
                return 0;
            }
        } else if (ch == '.') {
            if (!in_octet || cp[1] == 0) {
                if (gripe) diag_warn("%s: misplaced dot: %.100s", self, address);
                return 0;
            }
            if (octets == 1 && value == 0) {
                if (gripe) diag_warn("%s: bad initial octet value: %.100s", self, address);
                return 0;
            }
            in_octet = false;
        } else {
            if (gripe) diag_warn("%s: invalid character %d(decimal): %.100s", self, ch, address);
            return 0;
        }
    }
    if (octets != octet_count) {
        if (gripe) diag_warn("%s: invalid octet count: %.100s", self, address);
        return 0;
    }
    return 1;
}

int valid_hostliteral(const char* literal, int gripe) {
    constexpr const char* self = "valid_hostliteral";
    if (*literal != '[') {
        if (gripe) diag_warn("%s: '[' expected at start: %.100s", self, literal);
        return 0;
    }
    const char* close = std::strchr(literal, ']');
    if (close == nullptr) {
        if (gripe) diag_warn("%s: ']' expected at end: %.100s", self, literal);
        return 0;
    }
    if (close[1] != 0) {
        if (gripe) diag_warn("%s: unexpected text after ']': %.100s", self, literal);
        return 0;
    }
    // The distance counts the opening bracket, so 98 characters inside pass and 99 are refused.
    if (close - literal >= max_literal_length) {
        if (gripe) diag_warn("%s: too much text: %.100s", self, literal);
        return 0;
    }
    // valid_hostaddr reads up to a terminator, hence the copy without brackets. "[]" gives an
    // empty string, which it refuses.
    const std::string inside(literal + 1, close);
    return valid_hostaddr(inside.c_str(), gripe);
}

}  // namespace tarnwick
