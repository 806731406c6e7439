#include "scan/dkim_verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "scan/dkim_wire_form.hpp"

// Mails signed by dkimpy (make_fixtures.py beside them), stored as their
// recipient gets them: lines ended by a line feed alone.
namespace tarnwick {
namespace {

const std::string fixtures = TARNWICK_DKIM_FIXTURES;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// TXT answers from a table: the published key records, a name that times
// out, and whatever a case adds.
class TableDns final : public DnsSource {
public:
    TableDns() {
        std::istringstream lines(read_file(fixtures + "/keys.txt"));
        std::string line;
        while (std::getline(lines, line)) {
            const auto tab = line.find('\t');
            records[line.substr(0, tab)] = {line.substr(tab + 1)};
        }
    }
    DnsAnswer ask(const std::string& name, unsigned type) override {
        asked.push_back(name);
        DnsAnswer answer;
        if (name == "busy._domainkey.example.org") return answer;  // temporary_failure
        const auto found = records.find(name);
        answer.outcome = type != dns_type_txt || found == records.end() ? DnsOutcome::no_such_name : DnsOutcome::found;
        if (found != records.end()) answer.texts = found->second;
        return answer;
    }
    std::map<std::string, std::vector<std::string>> records;
    std::vector<std::string> asked;
};

struct Expected {
    AuthResult result;
    std::string domain;
    std::string selector;
    long long body_length = -1;
};

struct FixtureCase {
    const char* file;
    std::vector<Expected> outcomes;
};

void expect_outcomes(const std::vector<DkimOutcome>& got, const std::vector<Expected>& wanted) {
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t index = 0; index < got.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_STREQ(auth_result_name(got[index].result), auth_result_name(wanted[index].result))
            << got[index].reason;
        EXPECT_EQ(got[index].domain, wanted[index].domain);
        EXPECT_EQ(got[index].selector, wanted[index].selector);
        EXPECT_EQ(got[index].body_length, wanted[index].body_length);
        EXPECT_EQ(got[index].reason.empty(), got[index].result == AuthResult::pass);
    }
}

class SignedFixtures : public ::testing::TestWithParam<FixtureCase> {};
TEST_P(SignedFixtures, VerifyAsSigned) {
    TableDns dns;
    expect_outcomes(verify_dkim_signatures(dns, fixtures + "/" + GetParam().file), GetParam().outcomes);
    EXPECT_LE(dns.asked.size(), GetParam().outcomes.size());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedFixtures,
    ::testing::Values(
        FixtureCase{"rsa_relaxed.eml", {{AuthResult::pass, "example.org", "rsa"}}},
        FixtureCase{"rsa_simple.eml", {{AuthResult::pass, "example.org", "rsa"}}},
        FixtureCase{"ed25519.eml", {{AuthResult::pass, "example.org", "ed"}}},
        // rsa-sha1 is not verified, and its key is not asked for.
        FixtureCase{"rsa_sha1.eml", {{AuthResult::permerror, "example.org", "rsa"}}},
        FixtureCase{"body_changed.eml", {{AuthResult::fail, "example.org", "rsa"}}},
        FixtureCase{"header_changed.eml", {{AuthResult::fail, "example.org", "rsa"}}},
        // x= has passed: sound, but not taken.
        FixtureCase{"expired.eml", {{AuthResult::policy, "example.org", "rsa"}}},
        // Under the library's 1024 bits.
        FixtureCase{"small_key.eml", {{AuthResult::policy, "example.org", "small"}}},
        FixtureCase{"key_missing.eml", {{AuthResult::permerror, "example.org", "gone"}}},
        FixtureCase{"key_busy.eml", {{AuthResult::temperror, "example.org", "busy"}}},
        FixtureCase{"length_limited.eml", {{AuthResult::pass, "example.org", "rsa", 64}}},
        FixtureCase{"two_signatures.eml",
                    {{AuthResult::pass, "example.org", "rsa"}, {AuthResult::fail, "example.net", "wrongkey"}}},
        FixtureCase{"long_field.eml", {{AuthResult::pass, "example.org", "rsa"}}},
        FixtureCase{"dotted_lines.eml", {{AuthResult::pass, "example.org", "ed"}}}),
    [](const auto& test) {
        std::string name = test.param.file;
        return name.substr(0, name.find('.'));
    });

// A mail made in the test from a fixture, removed afterwards.
class MadeMail {
public:
    explicit MadeMail(const std::string& text) {
        char name[] = "/tmp/dkim_verify_test.XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
    }
    ~MadeMail() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string signature_field(const std::string& mail) { return mail.substr(0, mail.find("\nFrom:") + 1); }

struct MadeCase {
    const char* name;
    std::string (*make)(const std::string& signed_mail);
    std::vector<Expected> outcomes;
    std::vector<std::string> key_records = {};  // when not empty: the TXT records at rsa._domainkey.example.org
    const char* base = "rsa_relaxed.eml";       // the signed mail it is made from
};
constexpr const char* published = "(the published record)";

class MadeMails : public ::testing::TestWithParam<MadeCase> {};
TEST_P(MadeMails, VerifyAsMade) {
    TableDns dns;
    if (!GetParam().key_records.empty()) {
        std::vector<std::string>& records = dns.records["rsa._domainkey.example.org"];
        const std::string key = records.front();
        records = GetParam().key_records;
        for (std::string& record : records)
            if (record == published) record = key;
    }
    MadeMail mail(GetParam().make(read_file(fixtures + "/" + GetParam().base)));
    expect_outcomes(verify_dkim_signatures(dns, mail.path()), GetParam().outcomes);
    EXPECT_LE(dns.asked.size(), GetParam().outcomes.size());
}

std::vector<Expected> passes(std::size_t count) {
    return std::vector<Expected>(count, Expected{AuthResult::pass, "example.org", "rsa"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MadeMails,
    ::testing::Values(
        MadeCase{"unsigned", [](const std::string& m) { return m.substr(signature_field(m).size()); }, {}},
        // Only the checked number of signatures is verified and reported.
        MadeCase{"many_signatures",
                 [](const std::string& m) {
                     std::string copies;
                     for (int i = 0; i < 12; ++i) copies += signature_field(m);
                     return copies + m.substr(signature_field(m).size());
                 },
                 passes(limits::dkim_signatures_checked)},
        // A wire-form mail would be read with doubled carriage returns: the
        // file is taken as lines ended by a line feed alone.
        MadeCase{"carriage_returns_kept",
                 [](const std::string& m) {
                     std::string crlf;
                     for (char c : m) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                     return crlf;
                 },
                 {{AuthResult::fail, "example.org", "rsa"}}},
        // A signature that leaves the From: field out can never be taken.
        MadeCase{"from_not_signed",
                 [](const std::string& m) {
                     std::string changed = m;
                     changed.erase(changed.find("h=from : "), 9);
                     changed.insert(changed.find("to :"), "h=");
                     return changed;
                 },
                 {{AuthResult::permerror, "example.org", "rsa"}}},
        // The signed From: field taken out: the mail was changed.
        MadeCase{"from_removed",
                 [](const std::string& m) {
                     const auto from = m.find("\nFrom:") + 1;
                     return m.substr(0, from) + m.substr(m.find('\n', from) + 1);
                 },
                 {{AuthResult::fail, "example.org", "rsa"}}},
        // A line that is no field ends the header as servers read it: the
        // signed fields below it are the body's, and the mail is unsigned.
        MadeCase{"signature_below_a_line_without_colon",
                 [](const std::string& m) { return "X-Note: a\nnot a field\n" + m; }, {}},
        MadeCase{"line_without_colon_above_from",
                 [](const std::string& m) {
                     std::string changed = m;
                     changed.insert(changed.find("\nFrom:") + 1, "not a field\n");
                     return changed;
                 },
                 {{AuthResult::fail, "example.org", "rsa"}}},
        // The library ends a field's text at a NUL byte, and drops a
        // vertical tab or form feed at its end: both would pass as signed.
        MadeCase{"nul_in_a_signed_field",
                 [](const std::string& m) {
                     std::string changed = m;
                     changed.insert(changed.find("Subject: Fixture") + 16, std::string("\0 hidden", 8));
                     return changed;
                 },
                 {{AuthResult::neutral, "example.org", "rsa"}}},
        MadeCase{"vertical_tab_after_a_signed_field",
                 [](const std::string& m) {
                     std::string changed = m;
                     changed.insert(changed.find("Subject: Fixture") + 16, "\v");
                     return changed;
                 },
                 {{AuthResult::neutral, "example.org", "rsa"}}},
        MadeCase{"syntax_error",
                 [](const std::string& m) {
                     std::string broken = m;
                     broken.replace(broken.find("v=1"), 3, "v=9");
                     return broken;
                 },
                 {{AuthResult::neutral, "example.org", "rsa"}}},
        // Of several TXT records the key record is taken.
        MadeCase{"several_records", [](const std::string& m) { return m; }, passes(1),
                 {"v=spf1 -all", published}},
        // l= counts more than the body holds: the mail was cut.
        MadeCase{"body_shorter_than_l",
                 [](const std::string& m) { return m.substr(0, m.find("The last line.")); },
                 {{AuthResult::fail, "example.org", "rsa", 64}}, {}, "length_limited.eml"},
        MadeCase{"key_revoked", [](const std::string& m) { return m; },
                 {{AuthResult::permerror, "example.org", "rsa"}}, {"v=DKIM1; k=rsa; p="}},
        MadeCase{"key_type_unknown", [](const std::string& m) { return m; },
                 {{AuthResult::permerror, "example.org", "rsa"}}, {"v=DKIM1; k=dsa; p=AAAA"}}),
    [](const auto& test) { return std::string(test.param.name); });

struct WireCase {
    const char* name;
    std::string stored;
    std::string wire;
    std::size_t signatures;
};

// The stored mail in the form its signer sent it, the header read as a
// server reads it, in pieces of every size.
class WireForms : public ::testing::TestWithParam<WireCase> {};
TEST_P(WireForms, AsSent) {
    const WireCase& c = GetParam();
    for (std::size_t piece = 1; piece <= c.stored.size(); ++piece) {
        DkimWireForm form;
        std::string wire;
        for (std::size_t at = 0; at < c.stored.size(); at += piece)
            form.add(std::string_view(c.stored).substr(at, piece), wire);
        form.finish(wire);
        EXPECT_EQ(wire, c.wire) << piece;
        EXPECT_EQ(form.signatures(), c.signatures) << piece;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WireForms,
    ::testing::Values(
        WireCase{"fields_and_body", "DKIM-Signature: a\n b\nFrom: x\n\n.dot\n\n", 
                 "DKIM-Signature: a\r\n b\r\nFrom: x\r\n\r\n.dot\r\n\r\n", 1},
        WireCase{"names_counted", "dkim-signature \t: a\nX-DKIM-Signature: b\nDKIM-Signatures: c\nDKIM-SIGNATURE:d\n\n",
                 "dkim-signature \t: a\r\nX-DKIM-Signature: b\r\nDKIM-Signatures: c\r\nDKIM-SIGNATURE:d\r\n\r\n", 2},
        // A line that is no field ends the header: the body starts with it,
        // after an empty line, and what follows is no field.
        WireCase{"line_without_colon", "DKIM-Signature: a\nnot a field\nDKIM-Signature: b\n\nbody\n",
                 "DKIM-Signature: a\r\n\r\nnot a field\r\nDKIM-Signature: b\r\n\r\nbody\r\n", 1},
        WireCase{"blank_first_line", " DKIM-Signature: a\n\n", "\r\n DKIM-Signature: a\r\n\r\n", 0},
        WireCase{"name_without_colon_at_end", "From: x\nname", "From: x\r\n\r\nname\r\n", 0},
        // CRs before a line feed end nothing; one inside a header line breaks it.
        WireCase{"carriage_returns", "A: 1\r\r\nB: 2\rDKIM-Signature: c\n\r\nbody\rx\n",
                 "A: 1\r\nB: 2\r\nDKIM-Signature: c\r\n\r\nbody\rx\r\n", 1},
        WireCase{"line_of_crs", "A: 1\n\r\nB: 2\n\nbody\n", "A: 1\r\n\r\nB: 2\r\n\r\nbody\r\n", 0}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tarnwick
