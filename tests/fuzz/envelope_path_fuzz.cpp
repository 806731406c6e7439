// Arbitrary MAIL and RCPT lines through the one path reading. Property: a
// line the proxy forwards is read by a lenient server as the very address
// the relay decision saw. The server's reading here is written apart from
// the proxy's: after the keyword and its colon, a bracketed path runs to the
// first ">" outside a quoted string (a backslash taking the next character),
// a bare one to the first blank, and the domain is what follows the last
// at-sign. A path without quotes must also read the same when every ">"
// counts (a server that knows no quoting). A domain in square brackets is
// an address literal, checked here apart from the proxy's reading: an IPv4
// address, "IPv6:" and an IPv6 address (the C library's readings), or a tag
// of letters, digits and inner hyphens, a colon and printable text without
// a blank, a bracket, a backslash, a quote, an angle bracket or an at-sign.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "session/command_parameters.hpp"
#include "session/envelope_line.hpp"

namespace {

using tarnwick::EnvelopeCommand;

std::string server_path(std::string_view line, std::string_view keyword, bool knows_quotes) {
    std::size_t at = 0;
    while (at < line.size() && tarnwick::is_blank(line[at])) ++at;
    while (at < line.size() && !tarnwick::is_blank(line[at])) ++at;
    while (at < line.size() && tarnwick::is_blank(line[at])) ++at;
    if (line.size() - at < keyword.size() || strncasecmp(line.data() + at, keyword.data(), keyword.size()) != 0)
        std::abort();
    at += keyword.size();
    while (at < line.size() && (tarnwick::is_blank(line[at]) || line[at] == ':')) {
        if (line[at] == ':') {
            ++at;
            break;
        }
        ++at;
    }
    while (at < line.size() && tarnwick::is_blank(line[at])) ++at;
    std::string path;
    if (at < line.size() && line[at] == '<') {
        bool quoted = false;
        for (++at; at < line.size(); ++at) {
            const char c = line[at];
            if (knows_quotes && c == '\\' && at + 1 < line.size()) {
                path += c;
                path += line[++at];
                continue;
            }
            if (knows_quotes && c == '"') quoted = !quoted;
            if (c == '>' && !quoted) return path;
            path += c;
        }
        std::abort();  // the proxy forwarded a path that never closes
    }
    while (at < line.size() && !tarnwick::is_blank(line[at])) path += line[at++];
    return path;
}

bool is_ip_text(int family, std::string_view text) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, std::string(text).c_str(), address) == 1;
}

bool is_tag(std::string_view tag) {
    if (tag.empty() || tag.front() == '-' || tag.back() == '-') return false;
    return std::all_of(tag.begin(), tag.end(), [](char c) { return c == '-' || (c > 0 && std::isalnum(c)); });
}

bool is_general_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > ' ' && c < 0x7f && std::strchr("[]\\\"<>@", c) == nullptr;
    });
}

bool is_address_literal(std::string_view literal) {
    if (literal.size() < 2 || literal.front() != '[' || literal.back() != ']') return false;
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    if (is_ip_text(AF_INET, inner)) return true;
    const auto colon = inner.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view tag = inner.substr(0, colon);
    const std::string_view rest = inner.substr(colon + 1);
    if (tag.size() == 4 && strncasecmp(tag.data(), "IPv6", 4) == 0) return is_ip_text(AF_INET6, rest);
    return is_tag(tag) && is_general_text(rest);
}

std::string_view domain(std::string_view address) {
    const auto at = address.rfind('@');
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

void check(const std::string& line, EnvelopeCommand command) {
    const tarnwick::EnvelopeLine reading = tarnwick::read_envelope_line(line, command);
    if (reading.reading != tarnwick::EnvelopeReading::read) return;
    if (reading.parameters > line.size()) std::abort();
    tarnwick::ServerExtensions none;
    std::vector<std::string> removed;
    const std::string forwarded = tarnwick::keep_announced_parameters(line, reading.parameters, none, removed);
    const std::string_view keyword = command == EnvelopeCommand::mail ? "FROM" : "TO";
    const std::string seen = server_path(forwarded, keyword, true);
    if (seen != reading.address || domain(seen) != domain(reading.address)) std::abort();
    if (reading.address.find('"') == std::string::npos && server_path(forwarded, keyword, false) != reading.address)
        std::abort();
    // A path ends in "]" only by a domain literal (a local part ends in a
    // quote or in text that holds no bracket), and the literal follows the last at-sign.
    if (!reading.address.empty() && reading.address.back() == ']' && !is_address_literal(domain(reading.address)))
        std::abort();
    // The forwarded line is never refused, and reads the same again (the
    // token rule may no longer call it a MAIL or RCPT line once parameters
    // are gone, when its command word holds a backslash).
    const tarnwick::EnvelopeLine again = tarnwick::read_envelope_line(forwarded, command);
    if (again.reading == tarnwick::EnvelopeReading::unreadable) std::abort();
    if (again.reading == tarnwick::EnvelopeReading::read && again.address != reading.address) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tail(fuzz::bytes_of(data, size).substr(0, std::min(size, tarnwick::limits::line_keep)));
    tail.resize(std::strlen(tail.c_str()));
    // Half the inputs get a command start, so the fuzzer reaches the path quickly.
    check("RCPT TO:" + tail, EnvelopeCommand::rcpt);
    check("MAIL FROM:" + tail, EnvelopeCommand::mail);
    check(tail, EnvelopeCommand::rcpt);
    check(tail, EnvelopeCommand::mail);
    return 0;
}
