/*
 * Pins how a MAIL or RCPT line is split into its address and the place where its parameters start,
 * and which lines are classed as other_line or unreadable instead. Two tables feed
 * read_envelope_line: one of whole lines, one of address literals that are built into a path for
 * both commands. The later tests follow the parameter offset into keep_announced_parameters and
 * check where command_word ends a word. Address and offset are compared only for a line that was
 * read; for the other outcomes the tables fix the outcome alone.
 */
#include "session/envelope_line.hpp"

#include <gtest/gtest.h>

#include "session/command_parameters.hpp"
#include "session/session.hpp"

namespace tarnwick {
namespace {

using C = EnvelopeCommand;
using R = EnvelopeReading;

// Rows that expect other_line or unreadable leave the last two texts empty, because the test
// returns before it compares them.
struct ReadingCase {
    const char* line;
    C command;
    R reading;
    const char* address;     // when read
    const char* parameters;  // the text from the parameters' start, when read
};

// The plain TEST with this suite name further down does not clash: the instantiated suite is
// called Cases/EnvelopeLines.
class EnvelopeLines : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(EnvelopeLines, ReadAsALenientServerReadsThem) {
    const auto& c = GetParam();
    const EnvelopeLine line = read_envelope_line(c.line, c.command);
    ASSERT_EQ(line.reading, c.reading) << c.line;
    if (c.reading != R::read) return;
    EXPECT_EQ(line.address, c.address) << c.line;
    EXPECT_EQ(std::string(c.line).substr(line.parameters), c.parameters) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeLines,
    ::testing::Values(
        ReadingCase{"MAIL FROM:<a@b.test>", C::mail, R::read, "a@b.test", ""},
        ReadingCase{"MAIL FROM: <a@b.test> SIZE=123", C::mail, R::read, "a@b.test", " SIZE=123"},
        ReadingCase{"MAIL FROM : <a@b.test>", C::mail, R::read, "a@b.test", ""},
        ReadingCase{"MAIL FROM:<>", C::mail, R::read, "", ""},
        ReadingCase{"mail\tfrom:\t<a@b.test>\tBODY=8BITMIME", C::mail, R::read, "a@b.test", "\tBODY=8BITMIME"},
        ReadingCase{"MAIL FROM:a@b.test SIZE=1", C::mail, R::read, "a@b.test", " SIZE=1"},
        ReadingCase{"rcpt to:<a@b.test> NOTIFY=NEVER", C::rcpt, R::read, "a@b.test", " NOTIFY=NEVER"},
        ReadingCase{"RCPT TO <a@b.test>", C::rcpt, R::read, "a@b.test", ""},
        ReadingCase{"RCPT\tTO:<victim@elsewhere.test>", C::rcpt, R::read, "victim@elsewhere.test", ""},
        ReadingCase{"RCPT\vTO:\f<victim@elsewhere.test>", C::rcpt, R::read, "victim@elsewhere.test", ""},
        ReadingCase{"RCPT TO:<Postmaster>", C::rcpt, R::read, "Postmaster", ""},
        ReadingCase{"RCPT TO:<u@[198.18.2.25]>", C::rcpt, R::read, "u@[198.18.2.25]", ""},
        // A quoted local part holds brackets, at-signs and blanks as text,
        // and the address keeps them as the server reads them.
        ReadingCase{"RCPT TO:<\"x>@prot.test \"@evil.com>", C::rcpt, R::read, "\"x>@prot.test \"@evil.com", ""},
        ReadingCase{"RCPT TO:<\"a b\"@prot.test>", C::rcpt, R::read, "\"a b\"@prot.test", ""},
        ReadingCase{"MAIL FROM:<\"john doe\"@b.test>", C::mail, R::read, "\"john doe\"@b.test", ""},
        ReadingCase{"RCPT TO:<\"a\\\"b\"@c.test>", C::rcpt, R::read, "\"a\\\"b\"@c.test", ""},
        ReadingCase{"RCPT TO:<victim%evil.com@prot.test>", C::rcpt, R::read, "victim%evil.com@prot.test", ""},
        // Not MAIL FROM / RCPT TO lines by the token rule: relayed as they are.
        ReadingCase{"RCPT TOO:<a@b.test>", C::rcpt, R::other_line, "", ""},
        ReadingCase{"RCPT TO:", C::rcpt, R::other_line, "", ""},
        ReadingCase{"MAIL FROMX:<a@b.test>", C::mail, R::other_line, "", ""},
        // Paths a server could read otherwise than the proxy: refused.
        ReadingCase{"RCPT TO:<victim%evil.com>@prot.test", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:: <user@relay.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a@c.test>x", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a@c.test>NOTIFY=NEVER", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<<x>@c.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a\\>b@c.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<@relay.test:user@evil.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<\"open@c.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a@c.test", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a@prot.test.>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a@prot..test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a@b@c.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:<a b@c.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TOO: <a@b.test>", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"RCPT TO:\"a b\"@c.test", C::rcpt, R::unreadable, "", ""},
        ReadingCase{"MAIL FROM:<a@b.test>>", C::mail, R::unreadable, "", ""}));

struct LiteralCase {
    const char* literal;  // between the brackets
    bool address;
};

class AddressLiterals : public ::testing::TestWithParam<LiteralCase> {};

// An address literal is an IPv4 address, "IPv6:" and an IPv6 address, or a
// tag, a colon and printable text that holds nothing a path is made of.
TEST_P(AddressLiterals, AreAddressesOrRefused) {
    const auto& c = GetParam();
    // Each row stands for two lines, so a literal must be judged alike for sender and recipient.
    for (const C command : {C::mail, C::rcpt}) {
        const std::string path = std::string("<u@[") + c.literal + "]>";
        const std::string line = (command == C::mail ? "MAIL FROM:" : "RCPT TO:") + path;
        const EnvelopeLine reading = read_envelope_line(line, command);
        EXPECT_EQ(reading.reading, c.address ? R::read : R::unreadable) << line;
        if (c.address) {
            EXPECT_EQ(reading.address, path.substr(1, path.size() - 2)) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressLiterals,
    ::testing::Values(LiteralCase{"198.18.2.25", true}, LiteralCase{"0.0.0.0", true}, LiteralCase{"255.255.255.255", true},
                      LiteralCase{"IPv6:fd00::25", true}, LiteralCase{"ipv6:::1", true},
                      LiteralCase{"IPv6:::ffff:198.18.2.25", true}, LiteralCase{"x-tag:some.text", true},
                      LiteralCase{"tag:a:b=c", true},
                      // no address
                      LiteralCase{"", false}, LiteralCase{"198.18.2", false}, LiteralCase{"198.18.2.25.1", false},
                      LiteralCase{"198.18.2.256", false}, LiteralCase{"198.018.2.25", false},
                      LiteralCase{"198.18.2.25.", false}, LiteralCase{"IPv6:fd00::25::1", false},
                      LiteralCase{"IPv6:198.18.2.25", false}, LiteralCase{"IPv6:", false},
                      LiteralCase{"IPv6:fd00::1%eth0", false}, LiteralCase{"host.test", false},
                      LiteralCase{"-tag:x", false}, LiteralCase{"tag-:x", false}, LiteralCase{"t_g:x", false},
                      LiteralCase{"tag:", false},
                      // characters a server without literals reads as path structure
                      LiteralCase{"\"", false}, LiteralCase{">", false}, LiteralCase{"tag:\"x", false},
                      LiteralCase{"tag:<x", false}, LiteralCase{"tag:x>", false}, LiteralCase{"tag:a@b", false},
                      LiteralCase{"tag:a b", false}, LiteralCase{"tag:a\\b", false}, LiteralCase{"tag:a\x7f", false},
                      LiteralCase{"tag:\xc3\xa9", false}));

// Stands in for a server that announced just these keywords, given as continuation lines of an
// EHLO reply.
ServerExtensions announced(std::initializer_list<const char*> keywords) {
    ServerExtensions extensions;
    for (const char* keyword : keywords) extensions.note_ehlo_line(std::string("250-") + keyword, false);
    return extensions;
}

// The parameters that stay are those the path reading left behind it.
TEST(EnvelopeLines, ParametersStartWhereThePathEnds) {
    // The quoted local part holds "> SIZE=9", so a search for the first '>' would end the path too
    // early and take text of the address for a parameter. The path ends at the second '>', and
    // filtering starts there.
    const char* line = "MAIL FROM:<\"x> SIZE=9\"@b.test> SIZE=1200 BODY=8BITMIME";
    const EnvelopeLine reading = read_envelope_line(line, C::mail);
    ASSERT_EQ(reading.reading, R::read);
    std::vector<std::string> removed;
    EXPECT_EQ(keep_announced_parameters(line, reading.parameters, announced({"SIZE"}), removed),
              "MAIL FROM:<\"x> SIZE=9\"@b.test> SIZE=1200");
    // A removed parameter is reported with its value but without the blank that stood before it.
    EXPECT_EQ(removed, std::vector<std::string>{"BODY=8BITMIME"});
}

// A command word ends at any blank a lenient server takes as one: a TAB
// there must not hide RCPT or BDAT from the proxy.
TEST(CommandWord, EndsAtAnyBlank) {
    // The third line also starts with blanks, which are skipped and do not give an empty word.
    for (const char* line : {"RCPT TO:<a@b.test>", "RCPT\tTO:<a@b.test>", " \tRCPT\vTO:<a@b.test>", "RCPT\fTO"})
        EXPECT_EQ(command_word(line), "RCPT") << line;
    EXPECT_EQ(command_word("BDAT\t100 LAST"), "BDAT");
}

}  // namespace
}  // namespace tarnwick
