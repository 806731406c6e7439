/*
 * Checks how rate settings are read from text line by line: a good line sets its own field, while
 * a bad one leaves the fields alone, adds a problem and does not stop the lines after it.
 */
#include <gtest/gtest.h>

#include "common/limits.hpp"
#include "policy/rate_settings.hpp"

namespace tarnwick {
namespace {

TEST(RateSettings, LinesAndTheirProblems) {
    const struct {
        const char* text;
        RateSettings settings;
        // Counted per bad line: the case with six bad lines expects 6, with the settings still at
        // their defaults.
        std::size_t problems;
    } cases[] = {
        {"", {}, 0},
        {"# none\n\n   \n", {}, 0},
        {"connections 30\nmails 10\nrecipients 100\n", {30, 10, 100}, 0},
        {"  mails\t5 \r\n", {0, 5, 0}, 0},
        {"mails 5\nmails 7", {0, 7, 0}, 0},  // the later line stands
        {"connections 0\n", {}, 1},
        {"connections 10001\n", {}, 1},
        {"connections 10000\n", {10000, 0, 0}, 0},
        {"connections -1\nmails 1x\nrecipients\nrcpt 5\nconnections 5 6\nmails 99999999999\n", {}, 6},
        {"connections 20\nbogus\nmails 3\n", {20, 3, 0}, 1},
    };
    for (const auto& c : cases) {
        const RateReading reading = read_rate_settings(c.text);
        EXPECT_EQ(reading.settings, c.settings) << c.text;
        EXPECT_EQ(reading.problems.size(), c.problems) << c.text;
    }
}

TEST(RateSettings, ProblemNamesTheLine) {
    const RateReading reading = read_rate_settings("mails 3\n\nmails lots\x01\n");
    ASSERT_EQ(reading.problems.size(), 1u);
    // rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(reading.problems[0].rfind("line 3 \"mails lots?\"", 0), 0u) << reading.problems[0];
}

}  // namespace
}  // namespace tarnwick
