/*
 * Checks which MAIL and RCPT parameters stay on a line when the server announced only some
 * extensions. A row's keywords become a ServerExtensions, read_envelope_line finds where the path
 * ends, and keep_announced_parameters filters the line from there on. The test compares the line
 * that is left and the number of parameters taken out.
 */
#include "session/command_parameters.hpp"

#include <gtest/gtest.h>

#include "session/envelope_line.hpp"

namespace tarnwick {
namespace {

ServerExtensions announced(std::initializer_list<const char*> keywords) {
    ServerExtensions extensions;
    for (const char* keyword : keywords) extensions.note_ehlo_line(std::string("250-") + keyword, false);
    return extensions;
}

struct ParameterCase {
    const char* line;
    std::initializer_list<const char*> extensions;
    const char* forwarded;
    // Counts parameters, not characters: SIZE=1200 BODY=8BITMIME with nothing announced gives 2.
    std::size_t removed;
};

// A parameter reaches a server only when it announced the extension.
TEST(CommandParameters, OnlyAnnouncedOnesReachTheServer) {
    // BODY=BINARYMIME goes even though 8BITMIME is announced, so the value matters as well as the
    // name.
    const ParameterCase cases[] = {
        {"MAIL FROM:<a@b.test> SIZE=1200 BODY=8BITMIME", {"SIZE", "8BITMIME"}, "MAIL FROM:<a@b.test> SIZE=1200 BODY=8BITMIME", 0},
        {"MAIL FROM:<a@b.test> SIZE=1200 BODY=8BITMIME", {}, "MAIL FROM:<a@b.test>", 2},
        {"MAIL FROM:<a@b.test> SIZE=1200 BODY=8BITMIME", {"SIZE"}, "MAIL FROM:<a@b.test> SIZE=1200", 1},
        {"mail from: <a@b.test>  size=5", {}, "mail from: <a@b.test>", 1},
        {"MAIL FROM:<> BODY=BINARYMIME", {"8BITMIME"}, "MAIL FROM:<>", 1},
        {"MAIL FROM:<\"x> y\"@b.test> RET=HDRS ENVID=q", {"DSN"}, "MAIL FROM:<\"x> y\"@b.test> RET=HDRS ENVID=q", 0},
                {"RCPT TO:<u@example.test> NOTIFY=NEVER ORCPT=rfc822;u@example.test", {"SIZE"}, "RCPT TO:<u@example.test>", 2},
        {"MAIL FROM:<a@b.test> AUTH=<>", {"AUTH"}, "MAIL FROM:<a@b.test> AUTH=<>", 0},
        {"MAIL FROM:<a@b.test> XYZ", {"XYZ"}, "MAIL FROM:<a@b.test> XYZ", 0},
        {"MAIL FROM:a@b.test SIZE=1", {}, "MAIL FROM:a@b.test", 1},
        {"MAIL FROM:<a@b.test>", {}, "MAIL FROM:<a@b.test>", 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> removed;
        // The first letter picks the command, so a RCPT row must start with a capital R; "rcpt"
        // would be read as MAIL.
        const EnvelopeLine reading = read_envelope_line(c.line, c.line[0] == 'R' ? EnvelopeCommand::rcpt : EnvelopeCommand::mail);
        ASSERT_EQ(reading.reading, EnvelopeReading::read) << c.line;
        EXPECT_EQ(keep_announced_parameters(c.line, reading.parameters, announced(c.extensions), removed), c.forwarded)
            << c.line;
        EXPECT_EQ(removed.size(), c.removed) << c.line;
    }
}

}  // namespace
}  // namespace tarnwick
