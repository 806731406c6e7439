#include <gtest/gtest.h>

#include "disposition/verdict_marks.hpp"

namespace tarnwick {
namespace {

SessionPolicy scored(bool spam, const std::string& rules) {
    SessionPolicy record;
    record.spam_scored = 1;
    record.is_spam = spam ? 1 : 0;
    record.spam_score = spam ? 7 : -2;
    record.spam_threshold = 5;
    record.spamd_rules = rules;
    return record;
}

TEST(VerdictMarks, EachVerdictHasItsLine) {
    EXPECT_EQ(verdict_mark_lines(scored(true, "BAYES_99,LOCAL_A_B")),
              std::vector<std::string>{"X-Tarnwick-Spam: yes, score=7, threshold=5, rules=BAYES_99,LOCAL_A_B"});
    EXPECT_EQ(verdict_mark_lines(scored(false, "")),
              std::vector<std::string>{"X-Tarnwick-Spam: no, score=-2, threshold=5"});
    SessionPolicy virus;
    virus.virus_scanned = 1;
    virus.is_virus = 1;
    virus.virus_name = "Eicar-Test-Signature.UNOFFICIAL";
    EXPECT_EQ(verdict_mark_lines(virus), std::vector<std::string>{"X-Tarnwick-Virus: Eicar-Test-Signature.UNOFFICIAL"});
    SessionPolicy failed = scored(false, "");
    failed.failed_scan = "spam check";
    EXPECT_EQ(verdict_mark_lines(failed), std::vector<std::string>{"X-Tarnwick-Unscanned: failed"});
    failed.failed_scan = "virus check";  // the spam score still stands
    EXPECT_EQ(verdict_mark_lines(failed).size(), 2u);
    EXPECT_EQ(verdict_mark_lines(SessionPolicy{}), std::vector<std::string>{});
    EXPECT_EQ(unscanned_mark_line(Unscanned::size), "X-Tarnwick-Unscanned: size");
}

TEST(VerdictMarks, ScannerWordsCannotBreakTheHeaderAndLongListsFold) {
    SessionPolicy virus;
    virus.is_virus = 1;
    virus.virus_name = "Bad\r\nBcc: victim@example.test";
    EXPECT_EQ(verdict_mark_lines(virus), std::vector<std::string>{"X-Tarnwick-Virus: BadBcc:victim@example.test"});

    std::string rules;
    for (int n = 0; n < 20; ++n) rules += (n ? "," : "") + std::string("RULE_NUMBER_") + std::to_string(n);
    const auto lines = verdict_mark_lines(scored(true, rules + ",X\r\nBcc: y"));
    ASSERT_GT(lines.size(), 1u);
    std::string unfolded;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        EXPECT_LE(lines[index].size(), 78u) << lines[index];
        EXPECT_EQ(lines[index].find_first_of("\r\n"), std::string::npos);
        if (index > 0) {
            EXPECT_EQ(lines[index].front(), '\t');
        }
        unfolded += index > 0 ? lines[index].substr(1) : lines[index];
    }
    EXPECT_EQ(unfolded, "X-Tarnwick-Spam: yes, score=7, threshold=5, rules=" + rules + ",XBcc:y");
}

TEST(MarkFilter, DropsTheClientsMarksInTheHeaderOnly) {
    struct Line {
        const char* text;
        bool kept;
    };
    const Line mail[] = {
        {"Received: from a", true},
        {"X-Tarnwick-Spam: no, score=-100", false},
        {"\tthreshold=5", false},  // its continuation
        {"x-tarnwick-virus : none", false},
        {"X-TARNWICK-UNSCANNED:size", false},
        {"X-Tarnwick-Spammy: a different field", true},
        {" folded part of that one", true},
        {"X-Tarnwick-Spam", true},  // no colon: no field of that name
        {"Subject: hello", true},
        {"\r", true},  // the end of the header
        {"X-Tarnwick-Spam: no", true},
    };
    MarkFilter filter;
    for (const Line& line : mail) EXPECT_EQ(filter.keep(line.text), line.kept) << line.text;
}

}  // namespace
}  // namespace tarnwick
