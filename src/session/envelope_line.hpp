#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "session/address_parsing.hpp"

namespace tarnwick {

// A MAIL or RCPT line is read once, here, and that one reading serves the
// relay decision, the record, the parameter removal and the forwarded line.
// The path is read as a lenient server reads it: blanks (space, TAB, also
// vertical tab and form feed) separate the words, a blank may stand on either side of the colon, a
// quoted local part may hold any character (an escaped one too), and the
// path may come without angle brackets. A path that servers could read in
// more than one way (a source route, brackets or quotes that do not pair,
// a domain that is no domain or an address literal that is no address,
// text glued behind the path) is not read at all:
// such a line is refused and never forwarded.

enum class EnvelopeReading {
    other_line,  // not a MAIL FROM / RCPT TO line (the token rule): relayed as any other line
    unreadable,  // a MAIL FROM / RCPT TO line whose path cannot be told for certain: refused
    read,        // path read; the line may be forwarded
};

struct EnvelopeLine {
    EnvelopeReading reading = EnvelopeReading::other_line;
    // The path between its brackets as read, as the server reads it: the
    // record's sender or recipient, white space inside quotes kept.
    std::string address;
    // Where the parameters begin: the position right after the path.
    std::size_t parameters = 0;
};

EnvelopeLine read_envelope_line(std::string_view line, EnvelopeCommand command);

// What separates the words of a command line for a lenient server: space
// and TAB, and the vertical tab and form feed that servers splitting words
// with isspace() take as blanks too (a line holding CR or LF is refused
// before it is read).
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace tarnwick
