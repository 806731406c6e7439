#include "scan/authentication_answer.hpp"

#include <gtest/gtest.h>

#include "common/limits.hpp"
#include "scan/sender_authentication.hpp"
#include "trace/process_values.hpp"

namespace tarnwick {
namespace {

AuthenticationOutcome sample() {
    AuthenticationOutcome outcome;
    outcome.spf = {AuthResult::softfail, false, "alice@b.test", "b.test"};
    outcome.dkim = {{AuthResult::pass, "b.test", "sel", -1, ""},
                    {AuthResult::fail, "c.test", "s2", 120, "body hash did not verify"}};
    outcome.dmarc = {AuthResult::fail, "b.test", DmarcPolicy::reject, DmarcPolicy::quarantine, true};
    return outcome;
}

void expect_same(const AuthenticationOutcome& a, const AuthenticationOutcome& b) {
    EXPECT_EQ(a.spf.result, b.spf.result);
    EXPECT_EQ(a.spf.helo_identity, b.spf.helo_identity);
    EXPECT_EQ(a.spf.identity, b.spf.identity);
    EXPECT_EQ(a.spf.domain, b.spf.domain);
    ASSERT_EQ(a.dkim.size(), b.dkim.size());
    for (std::size_t i = 0; i < a.dkim.size(); ++i) {
        EXPECT_EQ(a.dkim[i].result, b.dkim[i].result);
        EXPECT_EQ(a.dkim[i].domain, b.dkim[i].domain);
        EXPECT_EQ(a.dkim[i].selector, b.dkim[i].selector);
        EXPECT_EQ(a.dkim[i].body_length, b.dkim[i].body_length);
        EXPECT_EQ(a.dkim[i].reason, b.dkim[i].reason);
    }
    EXPECT_EQ(a.dmarc.result, b.dmarc.result);
    EXPECT_EQ(a.dmarc.from_domain, b.dmarc.from_domain);
    EXPECT_EQ(a.dmarc.published, b.dmarc.published);
    EXPECT_EQ(a.dmarc.applied, b.dmarc.applied);
    EXPECT_EQ(a.dmarc.subdomain_policy, b.dmarc.subdomain_policy);
}

TEST(AuthenticationAnswer, ReadsBackWhatWasWritten) {
    const auto read = parse_authentication_answer(format_authentication_answer(sample()));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->checked);
    expect_same(*read, sample());
    AuthenticationOutcome unsigned_helo;
    unsigned_helo.spf = {AuthResult::none, true, "", ""};  // an empty HELO name too
    const auto plain = parse_authentication_answer(format_authentication_answer(unsigned_helo));
    ASSERT_TRUE(plain.has_value());
    expect_same(*plain, unsigned_helo);
}

// The sender's bytes (line breaks, blanks, NUL, "%", "=", bytes past ASCII)
// come back as they were and add no word or line.
TEST(AuthenticationAnswer, HostileValuesStayValues) {
    AuthenticationOutcome outcome = sample();
    const std::string hostile("a b\r\ndkim pass =x\n%41=\0\xff\t", 22);
    outcome.spf.identity = hostile;
    outcome.dkim[0].selector = hostile;
    outcome.dkim[1].reason = hostile;
    outcome.dmarc.from_domain = "end";
    const std::string answer = format_authentication_answer(outcome);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 5);
    const auto read = parse_authentication_answer(answer);
    ASSERT_TRUE(read.has_value());
    expect_same(*read, outcome);
}

// Values are cut to a host name's length (reasons shorter), and signatures
// past the checked number or past the answer's size are left out; what is
// written still reads.
TEST(AuthenticationAnswer, StaysWithinItsBound) {
    AuthenticationOutcome outcome = sample();
    outcome.spf.identity = std::string(5000, '\n');
    outcome.dkim.assign(40, {AuthResult::pass, std::string(1000, ' '), std::string(1000, '%'), 7, std::string(900, 'r')});
    const std::string answer = format_authentication_answer(outcome);
    EXPECT_LE(answer.size(), limits::authentication_answer);
    const auto read = parse_authentication_answer(answer);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->spf.identity, std::string(limits::host_name - 1, '\n'));
    EXPECT_FALSE(read->dkim.empty());
    EXPECT_LE(read->dkim.size(), limits::dkim_signatures_checked);
    EXPECT_EQ(read->dkim[0].selector, std::string(limits::host_name - 1, '%'));
    EXPECT_LT(read->dkim[0].reason.size(), 100u);
}

// An answer cut anywhere, or changed into something the writer never
// writes, gives no outcome at all (the caller takes that for a temperror).
TEST(AuthenticationAnswer, AnythingButAWholeAnswerIsNone) {
    const std::string whole = format_authentication_answer(sample());
    for (std::size_t length = 0; length < whole.size(); ++length)
        EXPECT_FALSE(parse_authentication_answer(whole.substr(0, length)).has_value()) << length;
    const std::string spf = "spf pass mailfrom =a@b.test =b.test\n", dmarc = "dmarc none =b.test - - 0\n";
    EXPECT_TRUE(parse_authentication_answer(spf + dmarc + "end\n").has_value());
    const char* const broken[] = {
        "spf pass mailfrom =a@b.test =b.test\nspf pass mailfrom =a =b\ndmarc none =b.test - - 0\nend\n",  // two spf
        "dmarc none =b.test - - 0\nspf pass mailfrom =a@b.test =b.test\nend\n",                           // out of order
        "spf pass mailfrom =a@b.test =b.test\ndmarc none =b.test - - 0\nend\nend\n",                       // past the end
        "spf maybe mailfrom =a@b.test =b.test\ndmarc none =b.test - - 0\nend\n",                           // no result
        "spf pass mailfrom a@b.test =b.test\ndmarc none =b.test - - 0\nend\n",                             // no "="
        "spf pass mailfrom =a%4 =b.test\ndmarc none =b.test - - 0\nend\n",                                 // cut escape
        "spf pass mailfrom =a%zz =b.test\ndmarc none =b.test - - 0\nend\n",                                // bad escape
        "spf pass mailfrom =a\tb =b.test\ndmarc none =b.test - - 0\nend\n",                                // raw blank
        "spf pass mailfrom =a@b.test =b.test \ndmarc none =b.test - - 0\nend\n",                           // extra word
        "spf pass mailfrom =a@b.test =b.test\ndkim pass =b =s -2 =\ndmarc none =b.test - - 0\nend\n",      // length
        "spf pass mailfrom =a@b.test =b.test\ndkim pass =b =s 1x =\ndmarc none =b.test - - 0\nend\n",      // length
        "spf pass mailfrom =a@b.test =b.test\ndmarc none =b.test strict - 0\nend\n",                       // policy
        "spf pass mailfrom =a@b.test =b.test\ndmarc none =b.test - - 2\nend\n",                            // flag
        "spf pass mailfrom =a@b.test =b.test\r\ndmarc none =b.test - - 0\nend\n",                          // CR
    };
    for (const char* text : broken) EXPECT_FALSE(parse_authentication_answer(text).has_value()) << text;
    std::string many = spf;
    for (std::size_t i = 0; i <= limits::dkim_signatures_checked; ++i) many += "dkim pass =b =s -1 =\n";
    EXPECT_FALSE(parse_authentication_answer(many + dmarc + "end\n").has_value());
    EXPECT_FALSE(parse_authentication_answer(spf + dmarc + "end\n" + std::string(limits::authentication_answer, 'x'))
                     .has_value());
}

// A client that may relay is the site's own, and with the setting off
// nothing is checked: no child, no outcome, nothing to wait for.
TEST(SenderAuthentication, NothingIsCheckedWhenOffOrForAClientThatMayRelay) {
    const AuthenticationMode before = process_values.authentication;
    for (const auto& [mode, relay_ok] : {std::pair{AuthenticationMode::off, 0u}, std::pair{AuthenticationMode::enforce, 1u}}) {
        process_values.authentication = mode;
        SessionPolicy record;
        record.relay_ok = relay_ok;
        SenderAuthentication checks;
        checks.start(record);
        checks.finish(record);
        EXPECT_FALSE(record.authentication.checked);
    }
    process_values.authentication = before;
}

}  // namespace
}  // namespace tarnwick
