// DKIM verification of outside bytes. The first byte chooses:
//  - even: the rest, split at NUL bytes, is a DKIM-Signature value, the key
//    record every key name answers with, and a body. Nothing may crash or
//    leak, no mail gets more results than it has signature fields, and the
//    header the verifier reads is the one a server reads (HeaderReading).
//  - odd: a signed fixture (relaxed or simple) with the rest as its body, or
//    put into its signed Subject value (without line ends). The signature
//    passes exactly when the body's, or the field's, canonical form,
//    computed here as RFC 6376 says, is the signed one's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "net/data_line.hpp"
#include "scan/dkim_wire_form.hpp"
#include "scan/dkim_verify.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) std::abort();
    return text.str();
}

class TableDns final : public tarnwick::DnsSource {
public:
    tarnwick::DnsAnswer ask(const std::string& name, unsigned) override {
        tarnwick::DnsAnswer answer;
        if (busy) return answer;
        if (!any_name.empty()) {
            answer.outcome = tarnwick::DnsOutcome::found;
            answer.texts = {any_name};
            return answer;
        }
        const auto found = records.find(name);
        answer.outcome = found == records.end() ? tarnwick::DnsOutcome::no_such_name : tarnwick::DnsOutcome::found;
        if (found != records.end()) answer.texts = {found->second};
        return answer;
    }
    std::map<std::string, std::string> records;
    std::string any_name;  // when set: the answer to every name
    bool busy = false;
};

// The mail goes to one file, rewritten for each input.
class MailFile {
public:
    MailFile() {
        char name[] = "/tmp/dkim_signature_fuzz.XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0) std::abort();
        path_ = name;
    }
    ~MailFile() {
        unlink(path_.c_str());
        close(fd_);
    }
    const std::string& holding(const std::string& mail) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, mail.data(), mail.size(), 0) != static_cast<ssize_t>(mail.size()))
            std::abort();
        return path_;
    }

private:
    int fd_ = -1;
    std::string path_;
};

struct Fixture {
    std::string header;  // the signed header, up to and with its empty line
    std::string body;    // as signed
    bool relaxed_body;
};

std::string fixture_path(const char* name) { return std::string(TARNWICK_DKIM_FIXTURES) + "/" + name; }

Fixture fixture(const char* name, bool relaxed_body) {
    const std::string mail = read_file(fixture_path(name));
    const auto end = mail.find("\n\n") + 2;
    return {mail.substr(0, end), mail.substr(end), relaxed_body};
}

TableDns& signed_dns() {
    static TableDns dns = [] {
        TableDns table;
        std::istringstream lines(read_file(fixture_path("keys.txt")));
        std::string line;
        while (std::getline(lines, line)) table.records[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
        return table;
    }();
    return dns;
}

// A body's canonical form, from its lines as the file holds them (each
// ended by a line feed, which goes out as CR LF).
std::string canonical_body(std::string_view body, bool relaxed) {
    std::vector<std::string> lines;
    while (!body.empty()) {
        const auto end = body.find('\n');
        std::string line(body.substr(0, end));
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
        if (relaxed) {
            std::string reduced;
            for (char c : line) {
                const bool blank = c == ' ' || c == '\t';
                if (blank && !reduced.empty() && reduced.back() == ' ') continue;
                reduced += blank ? ' ' : c;
            }
            while (!reduced.empty() && reduced.back() == ' ') reduced.pop_back();
            line = reduced;
        }
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string canonical;
    for (const std::string& line : lines) canonical += line + "\r\n";
    return canonical.empty() && !relaxed ? "\r\n" : canonical;
}

// A field value's relaxed form: blank runs made one space, none at the ends.
std::string relaxed_value(std::string_view value) {
    std::string reduced;
    for (char c : value) {
        const bool blank = c == ' ' || c == '\t';
        if (blank && (reduced.empty() || reduced.back() == ' ')) continue;
        reduced += blank ? ' ' : c;
    }
    while (!reduced.empty() && reduced.back() == ' ') reduced.pop_back();
    return reduced;
}

// The bytes (line ends left out) go into the signed "Subject: Fixture" at
// the place the first byte names.
void check_changed_subject(const Fixture& signed_mail, std::string_view bytes, MailFile& file) {
    if (bytes.empty()) return;
    const std::string_view original = "Fixture";
    const std::size_t at = static_cast<unsigned char>(bytes.front()) % (original.size() + 1);
    std::string inserted;
    for (char c : bytes.substr(1))
        if (c != '\n' && c != '\r') inserted += c;
    std::string value(original);
    value.insert(at, inserted);
    std::string header = signed_mail.header;
    const auto field = header.find("\nSubject: Fixture\n");
    if (field == std::string::npos) std::abort();
    header.replace(field + 10, original.size(), value);
    const auto outcomes = tarnwick::verify_dkim_signatures(signed_dns(), file.holding(header + signed_mail.body));
    if (outcomes.size() != 1) std::abort();
    // The fixtures' header canonicalization is their body's.
    const bool same = signed_mail.relaxed_body ? relaxed_value(" " + value) == relaxed_value(original) : inserted.empty();
    const bool passed = outcomes.front().result == tarnwick::AuthResult::pass;
    if (passed != same) std::abort();
}

void check_fixed_signature(std::string_view body_bytes, unsigned choice) {
    static const std::vector<Fixture> fixtures = {fixture("rsa_relaxed.eml", true), fixture("rsa_simple.eml", false),
                                                  fixture("ed25519.eml", true)};
    static MailFile file;
    TableDns& dns = signed_dns();
    const Fixture& signed_mail = fixtures[(choice >> 1) % fixtures.size()];
    if (choice & 1) {
        check_changed_subject(signed_mail, body_bytes, file);
        return;
    }
    std::string body(body_bytes);
    if (!body.empty() && body.back() != '\n') body += '\n';  // a stored mail's lines all end
    const auto outcomes = tarnwick::verify_dkim_signatures(dns, file.holding(signed_mail.header + body));
    if (outcomes.size() != 1) std::abort();
    const bool same = canonical_body(body, signed_mail.relaxed_body) ==
                      canonical_body(signed_mail.body, signed_mail.relaxed_body);
    const bool passed = outcomes.front().result == tarnwick::AuthResult::pass;
    if (passed != same) std::abort();
}

// The header lines a server reads of the stored mail: each line as the
// server receives it (a dot that begins a stored line is the mail's own, so
// it goes stuffed), placed by HeaderReading. Lines longer than a field's
// start may be read otherwise, on the safe side.
void check_header_reading(std::string_view mail, std::size_t verifier_lines) {
    tarnwick::HeaderReading reading;
    std::size_t lines = 0;
    while (!mail.empty() && reading.in_header()) {
        const auto end = mail.find('\n');
        std::string line(mail.substr(0, end == std::string_view::npos ? mail.size() : end + 1));
        mail.remove_prefix(line.size());
        if (line.size() > tarnwick::limits::dkim_field_start) return;
        if (line.front() == '.') line.insert(0, ".");
        tarnwick::ServerLines pieces(line);
        tarnwick::ServerLine piece;
        while (pieces.next(piece) && reading.in_header()) {
            const auto place = reading.place(piece.text);
            if (place == tarnwick::MailPlace::field || place == tarnwick::MailPlace::continuation) ++lines;
        }
    }
    if (lines != verifier_lines) std::abort();
}

void check_free_parts(std::string_view rest, bool busy) {
    std::string_view parts[3];
    for (auto& part : parts) {
        const auto end = rest.find('\0');
        part = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    static TableDns dns;
    static MailFile file;
    dns.any_name = std::string(parts[1]);
    dns.busy = busy;
    const std::string mail = "DKIM-Signature: " + std::string(parts[0]) +
                             "\nFrom: a@example.org\nTo: b@example.net\nSubject: s\n\n" + std::string(parts[2]);
    tarnwick::DkimWireForm counted;
    std::string wire;
    counted.add(mail, wire);
    counted.finish(wire);
    check_header_reading(mail, counted.header_lines());
    const auto outcomes = tarnwick::verify_dkim_signatures(dns, file.holding(mail));
    if (outcomes.size() > counted.signatures()) std::abort();
    for (const auto& outcome : outcomes)
        if (outcome.result == tarnwick::AuthResult::none || (outcome.result != tarnwick::AuthResult::pass) == outcome.reason.empty())
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) check_fixed_signature(rest, data[0] >> 1);
    else check_free_parts(rest, (data[0] & 2) != 0);
    return 0;
}
