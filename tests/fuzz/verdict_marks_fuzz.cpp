// Arbitrary client bytes after DATA, read by the proxy's own line reader,
// passed on directly or through a spool file (or both, as a mail that
// outgrows its capture is), through the proxy's header changes and its
// writer for the server; and arbitrary scanner words into the marks.
// Properties, on the bytes the server gets as a server reads them (CR LF
// lines, the transparency dot taken off):
// - no line at all holds a bare CR or LF;
// - with the verdict in header lines: the only mark fields of the header are
//   the proxy's own, at its very top, and the line after them continues
//   nothing of theirs;
// - with the verdict in the Subject: the header has a Subject field, and the
//   first of them carries the tag;
// - the proxy's marks are header lines only (no line break or control byte,
//   continuation lines begin with a tab);
// - with the client's Authentication-Results fields that claim the proxy's
//   authserv-id removed: no field of the header but the proxy's own at its
//   top names that id (read on the whole field, its continuation lines
//   joined, as a lenient reader reads it);
// - the proxy's Authentication-Results field, made of arbitrary values, is
//   header lines only (no CR, LF, NUL or other control or 8-bit byte, none
//   longer than a header line may be) and names the proxy's id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "common/limits.hpp"
#include "disposition/authentication_results_line.hpp"
#include "disposition/mail_to_server.hpp"
#include "disposition/spool_reader.hpp"
#include "disposition/verdict_marks.hpp"
#include "fuzz_support.hpp"
#include "net/data_line.hpp"
#include "net/line_io.hpp"
#include "platform/unique_fd.hpp"

namespace {

constexpr std::string_view tag = "---spam---";
const std::vector<std::string> proxy_marks = {"X-Tarnwick-Spam: yes, score=7,", "\tthreshold=5"};
constexpr std::string_view authserv_id = "mx.site.example";
const std::vector<std::string> proxy_field = {"Authentication-Results: mx.site.example;", "\tdkim=none"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The field name of a line, as a lenient reader takes it: up to the colon,
// ended by a NUL byte (a reader that takes it as C text, as Sieve's does),
// blanks before the colon left out.
bool names(std::string_view line, std::string_view name) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view word = line.substr(0, colon);
    word = word.substr(0, word.find('\0'));
    while (!word.empty() && is_blank(word.back())) word.remove_suffix(1);
    return word.size() == name.size() && strncasecmp(word.data(), name.data(), name.size()) == 0;
}

bool is_mark_field(std::string_view line) {
    return names(line, "X-Tarnwick-Spam") || names(line, "X-Tarnwick-Virus") || names(line, "X-Tarnwick-Unscanned");
}

// A name of printable characters other than the colon, blanks, the colon.
bool begins_field(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] > ' ' && line[at] < 0x7f && line[at] != ':') ++at;
    while (at < line.size() && is_blank(line[at])) ++at;
    return at < line.size() && line[at] == ':';
}

// The header lines as the server reads the bytes it got: up to the empty
// line, or to a line that begins no field (a first line that begins with a
// blank among them), where Exim and Python's parser start the body.
std::vector<std::string> header_as_received(const std::string& wire) {
    std::vector<std::string> header;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = wire.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string line = wire.substr(at, end - at);
        at = end + 2;
        if (line.find_first_of("\r\n") != std::string::npos) std::abort();  // a bare break went out
        if (line == ".") break;
        if (!line.empty() && line.front() == '.') line.erase(0, 1);
        if (line.empty()) break;
        if (is_blank(line.front()) ? header.empty() : !begins_field(line)) break;
        header.push_back(line);
    }
    return header;
}

// The authserv-id of an Authentication-Results field (its lines joined), as
// a lenient reader takes it: after blanks and comments, up to a ";", blank
// or "(", the quotes of a quoted-string taken off.
std::string authserv_id_of(std::string_view field) {
    std::string_view value = field.substr(field.find(':') + 1);
    for (;;) {
        while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
        if (value.empty() || value.front() != '(') break;
        int depth = 0;
        std::size_t at = 0;
        for (; at < value.size(); ++at) {
            if (value[at] == '\\') ++at;
            else if (value[at] == '(') ++depth;
            else if (value[at] == ')' && --depth == 0) break;
        }
        value.remove_prefix(std::min(at + 1, value.size()));
    }
    if (value.empty() || value.front() != '"') return std::string(value.substr(0, value.find_first_of("; \t(")));
    std::string id;
    for (std::size_t at = 1; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        id += value[at];
    }
    return id;
}

bool claims_id(std::string_view field) {
    if (!names(field, "Authentication-Results")) return false;
    const std::string id = authserv_id_of(field);
    return id.size() == authserv_id.size() && strncasecmp(id.data(), authserv_id.data(), id.size()) == 0;
}

// No field after the proxy's own lines at the top claims the proxy's id.
void check_no_claims(const std::vector<std::string>& header, std::size_t own) {
    std::string field;
    for (std::size_t index = own; index <= header.size(); ++index) {
        if (index < header.size() && is_blank(header[index].front())) {
            field += header[index];
            continue;
        }
        if (claims_id(field)) std::abort();
        if (index < header.size()) field = header[index];
    }
}

bool has_subject(const std::vector<std::string>& header) {
    for (const std::string& line : header)
        if (!is_blank(line.front()) && names(line, "Subject")) return true;
    return false;
}

// The client's data lines as the proxy's reader returns them, up to its own
// end of data: a lone "." that goes on with a line longer than the reader
// keeps (a piece of line_keep characters without its line feed) is content.
std::vector<std::string> client_lines(std::string_view bytes) {
    fuzz::Pair client;
    client.far_sends_then_ends(bytes);
    std::vector<std::string> lines;
    char line[tarnwick::limits::line_buffer];
    bool continued = false;
    for (;;) {
        const int length = tarnwick::read_line(client.near.get(), line, sizeof line);
        if (length < 0) break;
        const std::string_view text(line, static_cast<std::size_t>(length));
        if (text == "." && !continued) break;
        continued = text.size() == tarnwick::limits::line_keep && text.back() != '\n';
        lines.emplace_back(text);
    }
    return lines;
}

// The first `stored` lines go through a spool file as a capture keeps them
// (without the line feed that ended them), the rest straight on.
std::string to_server(const std::vector<std::string>& lines, std::size_t stored, const tarnwick::HeaderEdits& edits) {
    fuzz::Pair server;
    server.far_drains();
    tarnwick::OutgoingData data(server.near.get());
    tarnwick::MailToServer mail(data);
    mail.edit(edits);
    if (stored > 0) {
        const tarnwick::UniqueFd spool(memfd_create("spool", MFD_CLOEXEC));
        if (!spool) std::abort();
        std::string file;
        for (std::size_t index = 0; index < stored; ++index) {
            std::string_view line = lines[index];
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            file.append(line).push_back('\n');
        }
        if (write(spool.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
        tarnwick::SpoolReader reader("/proc/self/fd/" + std::to_string(spool.get()));
        std::string_view line;
        while (reader.next(line)) mail.add_line(line);
        if (reader.failed()) std::abort();
    }
    for (std::size_t index = stored; index < lines.size(); ++index) mail.add_line(lines[index]);
    mail.finish();
    return server.far_received();
}

// The proxy's own lines at the very top, and no client line going on them.
void check_own_lines(const std::vector<std::string>& header, const std::vector<std::string>& own) {
    if (header.size() < own.size()) std::abort();
    for (std::size_t index = 0; index < own.size(); ++index)
        if (header[index] != own[index]) std::abort();
    if (own.size() < header.size() && is_blank(header[own.size()].front())) std::abort();
}

void check_header_marks(const std::vector<std::string>& header, std::size_t own) {
    for (std::size_t index = own; index < header.size(); ++index)
        if (!is_blank(header[index].front()) && is_mark_field(header[index])) std::abort();
}

// The header has a Subject field (the proxy adds one to a mail without),
// and the first of them is the tagged one.
void check_subject(const std::vector<std::string>& header) {
    for (const std::string& line : header) {
        if (is_blank(line.front()) || !names(line, "Subject")) continue;
        if (line != "Subject: " + std::string(tag) + " x") std::abort();
        return;
    }
    std::abort();
}

void check_mail(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const bool marks_in_header = data[0] & 1;
    const bool removal = data[0] & 4;
    const std::vector<std::string> lines = client_lines(fuzz::bytes_of(data + 2, size - 2));
    // Passed on, captured whole, or captured for some lines and then passed on.
    const std::size_t stored = (data[0] & 2) ? lines.size() : std::min<std::size_t>(data[1], lines.size());
    tarnwick::HeaderEdits edits;
    if (marks_in_header) {
        edits.drop_client_marks = true;
        edits.marks = proxy_marks;
    } else {
        // Whether the server finds a Subject in the mail as the client sent it.
        const bool subject = has_subject(header_as_received(to_server(lines, stored, {})));
        edits.subject = [](std::string_view) { return std::string(tag) + " x"; };
        edits.add_subject = !subject;
    }
    if (removal) {
        edits.drop_authserv_id = authserv_id;
        edits.marks.insert(edits.marks.end(), proxy_field.begin(), proxy_field.end());
    }
    const std::vector<std::string> header = header_as_received(to_server(lines, stored, edits));
    check_own_lines(header, edits.marks);
    if (marks_in_header) check_header_marks(header, edits.marks.size());
    else check_subject(header);
    if (removal) check_no_claims(header, edits.marks.size());
}

// The proxy's field from values of arbitrary bytes.
void check_field(std::string_view text) {
    std::vector<std::string> parts(6);
    for (std::size_t index = 0, at = 0; index < parts.size(); ++index) {
        const std::size_t end = index + 1 < parts.size() ? std::min(text.find('\x01', at), text.size()) : text.size();
        if (at < end) parts[index] = std::string(text.substr(at, end - at));
        at = std::min(end + 1, text.size());
    }
    tarnwick::AuthenticationOutcome outcome;
    outcome.checked = true;
    outcome.spf = {tarnwick::AuthResult::softfail, !text.empty() && (text[0] & 1), parts[0], {}};
    outcome.dkim.push_back({tarnwick::AuthResult::fail, parts[1], parts[2], static_cast<long long>(text.size()) - 2, parts[3]});
    outcome.dkim.push_back({tarnwick::AuthResult::pass, parts[2], parts[1], -1, {}});
    outcome.dmarc = {tarnwick::AuthResult::fail, parts[4], tarnwick::DmarcPolicy::reject, tarnwick::DmarcPolicy::reject, false};
    const std::vector<std::string> lines = tarnwick::authentication_results_lines(authserv_id, outcome);
    std::string field;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        if (line.size() > 998 || line.empty() || (index > 0 && (line.front() != '\t' || line.size() == 1))) std::abort();
        if (index == 0 && !line.starts_with("Authentication-Results: ")) std::abort();
        for (std::size_t at = index > 0 ? 1 : 0; at < line.size(); ++at) {
            const auto c = static_cast<unsigned char>(line[at]);
            if (c < 0x20 || c >= 0x7f) std::abort();
        }
        field += line;
    }
    if (!claims_id(field) || !tarnwick::claims_authserv_id(lines.front(), authserv_id)) std::abort();
}

void check_marks(std::string_view text) {
    tarnwick::SessionPolicy record;
    const std::size_t half = text.size() / 2;
    record.spam_scored = 1;
    record.spamd_rules = std::string(text.substr(0, half));
    record.virus_name = std::string(text.substr(half));
    for (const int virus : {0, 1}) {
        record.is_virus = static_cast<std::uint32_t>(virus);
        const std::vector<std::string> lines = tarnwick::verdict_mark_lines(record);
        for (std::size_t index = 0; index < lines.size(); ++index) {
            const std::string& line = lines[index];
            if (line.empty() || (is_blank(line.front()) && line.front() != '\t')) std::abort();
            const bool starts_field = !is_blank(line.front());
            if (starts_field != tarnwick::is_verdict_mark(line)) std::abort();
            for (std::size_t at = 0; at < line.size(); ++at) {
                const auto c = static_cast<unsigned char>(line[at]);
                if ((c < 0x20 && !(c == '\t' && at == 0)) || c == 0x7f) std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_mail(data, size);
    check_marks(std::string_view(reinterpret_cast<const char*>(data), size));
    check_field(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
