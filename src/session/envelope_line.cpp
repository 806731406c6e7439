#include "session/envelope_line.hpp"

#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

namespace tarnwick {

namespace {

// A cursor over the line; at the end it reads NUL, which no rule accepts.
struct Cursor {
    std::string_view line;
    std::size_t at = 0;
    char peek() const { return at < line.size() ? line[at] : '\0'; }
    bool done() const { return at >= line.size(); }
    void skip_blanks() {
        while (!done() && is_blank(line[at])) ++at;
    }
    bool take(char c) {
        if (peek() != c || done()) return false;
        ++at;
        return true;
    }
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A character of an unquoted local part: anything but blanks, controls and
// the characters that give a path its structure. Bytes of 128 and above
// (UTF-8 local parts) are text.
bool is_local_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return true;
    if (is_control(byte) || c == ' ') return false;
    return std::string_view("()<>[]:;@\\,\"").find(c) == std::string_view::npos;
}

bool is_label_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_';
}

// The text of a general address literal after its tag: printable ASCII
// but for the blank, the brackets, the backslash, and the characters that
// give a path its structure for a server that knows no literals (a quote,
// angle brackets, an at-sign).
bool is_literal_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && std::string_view("[]\\\"<>@").find(c) == std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ldh(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A tag of letters, digits and hyphens that begins and ends with a letter or digit.
bool is_literal_tag(std::string_view tag) {
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), is_ldh) && tag.front() != '-' && tag.back() != '-';
}

bool is_dotted_quad(std::string_view text) {
    std::size_t numbers = 0;
    for (std::size_t at = 0; at <= text.size(); ++numbers) {
        const std::size_t end = std::min(text.find('.', at), text.size());
        const std::string_view number = text.substr(at, end - at);
        if (number.empty() || number.size() > 3 || !std::all_of(number.begin(), number.end(), is_digit)) return false;
        if (number.size() > 1 && number.front() == '0') return false;
        if (std::stoi(std::string(number)) > 255) return false;
        at = end + 1;
    }
    return numbers == 4;
}

bool is_ipv6_text(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// What stands between the brackets of an address literal: an IPv4 address,
// "IPv6:" and an IPv6 address, or another tag, a colon and printable text.
bool is_address_literal(std::string_view text) {
    if (is_dotted_quad(text)) return true;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view tag = text.substr(0, colon);
    const std::string_view content = text.substr(colon + 1);
    if (tag.size() == 4 && strncasecmp(tag.data(), "IPv6", 4) == 0) return is_ipv6_text(content);
    return is_literal_tag(tag) && !content.empty() && std::all_of(content.begin(), content.end(), is_literal_text);
}

// A quoted string: every character up to the closing quote, a backslash
// taking the one after it as text.
bool read_quoted(Cursor& cursor) {
    if (!cursor.take('"')) return false;
    while (!cursor.done()) {
        const char c = cursor.line[cursor.at++];
        if (c == '"') return true;
        if (c == '\\') {
            if (cursor.done()) return false;
            ++cursor.at;
        }
    }
    return false;
}

bool read_local_part(Cursor& cursor) {
    if (cursor.peek() == '"') return read_quoted(cursor);
    const std::size_t start = cursor.at;
    while (!cursor.done() && is_local_text(cursor.peek())) ++cursor.at;
    return cursor.at > start;
}

// Labels of letters, digits, hyphens and underscores joined by single dots,
// or an address literal in square brackets.
bool read_domain(Cursor& cursor) {
    if (cursor.take('[')) {
        const std::size_t start = cursor.at;
        while (!cursor.done() && cursor.peek() != ']') ++cursor.at;
        return is_address_literal(cursor.line.substr(start, cursor.at - start)) && cursor.take(']');
    }
    do {
        const std::size_t start = cursor.at;
        while (!cursor.done() && is_label_text(cursor.peek())) ++cursor.at;
        if (cursor.at == start) return false;
    } while (cursor.take('.'));
    return true;
}

// Local part, optionally "@" and a domain ("<Postmaster>" names no domain).
bool read_mailbox(Cursor& cursor) {
    if (!read_local_part(cursor)) return false;
    return !cursor.take('@') || read_domain(cursor);
}

// "<>", "<mailbox>" or a bare mailbox. A source route ("<@relay:user@host>")
// is not read: some servers ignore it and others still honour it. A bare
// mailbox has no quoted local part: servers end a bare path at its first
// blank, quoted or not.
bool read_path(Cursor& cursor) {
    if (!cursor.take('<')) return cursor.peek() != '"' && read_mailbox(cursor);
    if (cursor.take('>')) return true;
    return read_mailbox(cursor) && cursor.take('>');
}

bool read_keyword(Cursor& cursor, EnvelopeCommand command) {
    const std::string_view keyword = command == EnvelopeCommand::mail ? "FROM" : "TO";
    const std::string_view rest = cursor.line.substr(cursor.at);
    if (rest.size() < keyword.size() || strncasecmp(rest.data(), keyword.data(), keyword.size()) != 0) return false;
    cursor.at += keyword.size();
    return cursor.done() || is_blank(cursor.peek()) || cursor.peek() == ':';
}

// The path's text between its brackets.
std::string path_text(std::string_view path) {
    if (path.size() >= 2 && path.front() == '<') return std::string(path.substr(1, path.size() - 2));
    return std::string(path);
}

}  // namespace

EnvelopeLine read_envelope_line(std::string_view line, EnvelopeCommand command) {
    EnvelopeLine result;
    const std::string text(line);
    TokenList tokens;
    split_args(tokens, text.c_str());
    if (!envelope_address(tokens, command)) return result;
    result.reading = EnvelopeReading::unreadable;
    Cursor cursor{line};
    cursor.skip_blanks();
    while (!cursor.done() && !is_blank(cursor.peek())) ++cursor.at;  // the command word
    cursor.skip_blanks();
    if (!read_keyword(cursor, command)) return result;
    cursor.skip_blanks();
    (void)cursor.take(':');
    cursor.skip_blanks();
    const std::size_t path_start = cursor.at;
    if (!read_path(cursor)) return result;
    // Behind the path: the end of the line, or a blank before the parameters.
    if (!cursor.done() && !is_blank(cursor.peek())) return result;
    result.address = path_text(line.substr(path_start, cursor.at - path_start));
    result.parameters = cursor.at;
    result.reading = EnvelopeReading::read;
    return result;
}

}  // namespace tarnwick
