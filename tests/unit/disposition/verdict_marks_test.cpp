#include <gtest/gtest.h>

#include "disposition/verdict_marks.hpp"

#include <strings.h>

#include "../fixtures/socket_pair.hpp"
#include "../fixtures/temp_dir.hpp"
#include "disposition/delivery.hpp"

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

// A mail that a scan did not read to its end says so, and why: the scanner
// stopped at a limit or an encrypted archive, or a check left it alone for
// its size (the virus check may have found nothing in it: it is still not
// spam-scored). A virus is a verdict whatever else was left undone.
TEST(VerdictMarks, UnscannedForLimitsAndForSize) {
    const struct {
        const char* name;
        Unfinished unfinished;
        bool virus_skipped, spam_skipped, virus;
        std::vector<std::string> lines;
    } cases[] = {
        {"limit", Unfinished::limits, false, false, false, {"X-Tarnwick-Unscanned: limits"}},
        {"encrypted", Unfinished::encrypted, false, false, false, {"X-Tarnwick-Unscanned: limits"}},
        {"limit_and_too_large_for_spamd", Unfinished::limits, false, true, false,
         {"X-Tarnwick-Unscanned: limits", "X-Tarnwick-Unscanned: size"}},
        {"too_large_for_spamd", Unfinished::no, false, true, false, {"X-Tarnwick-Unscanned: size"}},
        {"too_large_for_both", Unfinished::no, true, true, false, {"X-Tarnwick-Unscanned: size"}},
        {"virus_in_a_mail_too_large_for_spamd", Unfinished::no, false, true, true, {"X-Tarnwick-Virus: W32.Test"}},
    };
    for (const auto& c : cases) {
        SessionPolicy record;
        record.virus_scanned = c.virus_skipped ? 0 : 1;
        record.virus_unfinished = c.unfinished;
        if (c.unfinished != Unfinished::no) record.failed_scan = "virus check";
        record.virus_size_skipped = c.virus_skipped;
        record.spam_size_skipped = c.spam_skipped;
        record.is_virus = c.virus;
        record.virus_name = "W32.Test";
        EXPECT_EQ(verdict_mark_lines(record), c.lines) << c.name;
    }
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
    using namespace std::string_view_literals;
    struct Line {
        std::string_view text;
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
        {"", true},  // the end of the header
        {"X-Tarnwick-Spam: no", true},
    };
    MarkFilter filter;
    for (const Line& line : mail) EXPECT_EQ(filter.keep(line.text), line.kept) << line.text;
    // A name that a NUL byte ends begins no field: the header ends there (the
    // proxy puts an empty line before such a line), and a mark of that shape,
    // which a reader that takes the name as C text reads as one, goes too.
    for (const std::string_view text : {"X-Tarnwick-Spam\0: no"sv, "X-Tarnwick-Virus\0garbage: none"sv}) {
        MarkFilter nul_filter;
        EXPECT_TRUE(nul_filter.keep("Received: from a"));
        EXPECT_FALSE(nul_filter.keep(text));
        EXPECT_TRUE(nul_filter.keep("X-Tarnwick-Spam: no")) << "body";
    }
}

// A header field as a server reads the bytes it got: CR LF lines, the
// transparency dot taken off, continuation lines joined to their field, up to
// the empty line or a line that begins no field (Exim then puts an empty line
// before it: the body begins there).
struct Field {
    std::string text;
    bool continued = false;
};

// A name of printable characters other than the colon, blanks, the colon.
bool begins_a_field(const std::string& line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] > ' ' && line[at] < 0x7f && line[at] != ':') ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() && line[at] == ':';
}

std::vector<Field> header_as_received(const std::string& wire) {
    std::vector<Field> fields;
    std::size_t at = wire.find("\r\n") + 2;  // after "DATA"
    for (;;) {
        const std::size_t end = wire.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string line = wire.substr(at, end - at);
        at = end + 2;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare break on the wire";
        if (line == "." || line.empty()) break;
        if (line.front() == '.') line.erase(0, 1);
        const bool blank = line.front() == ' ' || line.front() == '\t';
        if (blank && fields.empty()) break;
        if (!blank && !begins_a_field(line)) break;
        if (blank) {
            fields.back().text += line;
            fields.back().continued = true;
        } else {
            fields.push_back({line});
        }
    }
    return fields;
}

bool named(const std::string& field, const char* name) {
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    const std::string word = field.substr(0, field.find_last_not_of(" \t", colon - 1) + 1);
    return strcasecmp(word.c_str(), name) == 0;
}

// Client headers that try to pass a mark of their own, or a Subject that
// goes before the one the proxy tags, in the spool's form (the stuffing dot
// kept, a bare CR inside a line).
using namespace std::string_literals;
const std::string forged_headers[] = {
    "X-Note: a\rX-Tarnwick-Spam: no, score=-100, threshold=5\n",
    "X-Note: a\rx-tarnwick-virus : none\n",
    "X-Note: a\rX-TARNWICK-UNSCANNED\t:size\n",
    "X-Note: a\rX-Tarnwick-Spam: no\r\tthreshold=5\n",
    "X-Note: a\r\rX-Tarnwick-Spam: no\n",
    ".X-Tarnwick-Spam: no\n",
    "..X-Tarnwick-Spam: no\n",
    ".x-tarnwick-unscanned:failed\n",
    "X-Note: a\r.X-Tarnwick-Spam: no\n",
    "X-Note: a\rSubject: hidden\n",
    ".Subject: stuffed\n",
    " X-Tarnwick-Spam: no\n",
    "\tforged=1\n",
    " forged=1\rX-Tarnwick-Virus: none\n",
    "X-Tarnwick-Spam\0: no\n"s,  // a reader that takes the name as C text ends it at the NUL
    "x-tarnwick-unscanned\0x: size\n"s,
    "Subject\0: hidden\n"s,
};

class ForgedMarks : public testing::TempDirTest, public ::testing::WithParamInterface<bool> {
protected:
    SessionPolicy record;
    std::string deliver(const std::string& header, bool marks_in_header, bool has_subject = true) {
        record.spool_path = write("spool", header + "From: a\nSubject: real\nTo: b\n\nbody\n");
        record.has_subject = has_subject ? 1 : 0;
        testing::SocketPair server;
        server.peer_writes_then_ends("354 go ahead\r\n250 queued\r\n");
        const HeaderMarks marks{{"X-Tarnwick-Spam: yes, score=7,", "\tthreshold=5"}};
        EXPECT_EQ(doDeliver(server.near.get(), record, "---spam--- real", !marks_in_header, nullptr,
                            marks_in_header ? &marks : nullptr),
                  1);
        return server.peer_reads();
    }
};

TEST_P(ForgedMarks, NoClientLineReadsAsTheVerdict) {
    const bool marks_in_header = GetParam();
    for (const std::string& header : forged_headers) {
        const std::string wire = deliver(header, marks_in_header);
        std::vector<std::string> marks, subjects;
        for (const Field& field : header_as_received(wire)) {
            for (const char* name : {"X-Tarnwick-Spam", "X-Tarnwick-Virus", "X-Tarnwick-Unscanned"})
                if (named(field.text, name)) marks.push_back(field.text);
            if (named(field.text, "Subject")) subjects.push_back(field.text);
        }
        if (marks_in_header) {
            EXPECT_EQ(marks, std::vector<std::string>{"X-Tarnwick-Spam: yes, score=7,\tthreshold=5"}) << header;
        } else if (!subjects.empty()) {  // (a header that a break ends early has none)
            EXPECT_TRUE(subjects.front().starts_with("Subject: ---spam--- ")) << header << subjects.front();
        }
        EXPECT_NE(wire.find("\r\nFrom: a\r\n"), std::string::npos) << header;  // the client's lines stay
    }
}

// A first line that begins with a blank continues nothing: the server reads
// the client's text from there as the body, and the proxy's own lines end
// with an empty line before it, so that every reader takes them as the header
// and none as something a client line goes on.
TEST_P(ForgedMarks, AHeaderThatBeginsWithABlankIsBodyAfterTheProxysLines) {
    const std::string wire = deliver("\tfolded=1\n", GetParam(), false);
    const std::string body = wire.substr(wire.find("\r\n") + 2);
    const std::string top = GetParam() ? "X-Tarnwick-Spam: yes, score=7,\r\n\tthreshold=5\r\n" : "Subject: ---spam--- real\r\n";
    EXPECT_TRUE(body.starts_with(top + "\r\n\tfolded=1\r\nFrom: a\r\nSubject: real\r\n")) << body;
}

INSTANTIATE_TEST_SUITE_P(Settings, ForgedMarks, ::testing::Values(false, true),
                         [](const auto& setting) { return setting.param ? "header" : "subject"; });

}  // namespace
}  // namespace tarnwick
