/*
 * Covers the spam decision from its inputs to its outcome: the score bogofilter's output earns,
 * the talk with spamd over a socket, and the verdict that combines rule names and score text into
 * the session's record. Programs are shell scripts written to a temporary directory, and spamd is
 * the far end of a socket pair, so neither has to be installed. On the way to spamd, lines built
 * from the session's record go ahead of the mail, and several tests hold those lines to the exact
 * form and length expected.
 */
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "../fixtures/socket_pair.hpp"
#include "common/limits.hpp"
#include "../fixtures/temp_dir.hpp"
#include "scan/bayes.hpp"
#include "scan/spam_verdict.hpp"
#include "scan/spamd_client.hpp"

namespace tarnwick {
namespace {

// ----- the verdict -----

struct VerdictCase {
    const char* name;
    const char* rules;
    const char* score_text;
    std::uint32_t is_spam;
    // Fixed at -100 or 100 when a list or a local rule decides; otherwise the whole part of the
    // score text, so "4.9" gives 4.
    std::int32_t score;
    // A local rule brings its own actions. Spam by a list or by the threshold takes the record's
    // spam_actions, and mail that is no spam takes none.
    std::uint32_t actions;
    std::uint32_t train;
    const char* forward_to;
};

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, FirstMatchingCaseDecides) {
    const auto& c = GetParam();
    SessionPolicy record;
    // The whole part of the score is compared, and equality counts: "4.9" becomes 4 and stays
    // below, "5" is spam.
    record.spam_threshold = 5;
    record.spam_actions = action_quarantine;
    record.spam_forward_to = "spam@admin.test";
    record.spam_rules = {{"LOCAL_FROM_1", "", 1, 0, action_drop}, {"LOCAL_FROM_12", "", 0, 0, 0},
                         {"LOCAL_SUBJECT_17", "keep@admin.test", 0, 1, action_forward}};
    apply_spam_verdict(record, c.rules, c.score_text);
    EXPECT_EQ(record.is_spam, c.is_spam);
    EXPECT_EQ(record.spam_score, c.score);
    EXPECT_EQ(record.actions, c.actions);
    EXPECT_EQ(record.train, c.train);
    EXPECT_EQ(record.forward_to, c.forward_to);
}

// The rows with two rule names fix the precedence: USER_W_ wins over USER_B_, USER_B_ wins over
// USER_IN_WHITELIST, and the whitelist wins over the blacklist, in whatever order the names
// arrive. The score counts only when no name decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verdicts,
    ::testing::Values(
        VerdictCase{"user_white_first", "BAYES_99,USER_W_12,USER_B_3", "30", 0, -100, 0, 0, ""},
        VerdictCase{"user_black", "USER_B_3,USER_IN_WHITELIST", "1", 1, 100, action_quarantine, 0, "spam@admin.test"},
        VerdictCase{"local_rule_decides", "LOCAL_SUBJECT_17", "30", 0, -100, action_forward, 1, "keep@admin.test"},
        VerdictCase{"first_local_rule_in_table_order", "LOCAL_FROM_12", "0", 1, 100, action_drop, 0, ""},  // LOCAL_FROM_1 is in it
        VerdictCase{"unknown_local_rule_falls_through", "LOCAL_GONE_3,USER_IN_BLACKLIST", "0", 1, 100,
                    action_quarantine, 0, "spam@admin.test"},
        VerdictCase{"unknown_local_rule_alone_is_scored", "LOCAL_GONE_3", "7.9", 1, 7, action_quarantine, 0,
                    "spam@admin.test"},
        VerdictCase{"train_white", "USER_TRAIN_IN_WHITELIST", "40", 0, -100, 0, 1, ""},
        VerdictCase{"white_before_black", "USER_IN_BLACKLIST,USER_IN_WHITELIST", "40", 0, -100, 0, 0, ""},
        VerdictCase{"train_black", "USER_TRAIN_IN_BLACKLIST", "0", 1, 100, action_quarantine, 1, "spam@admin.test"},
        VerdictCase{"below_threshold", "BAYES_50", "4.9", 0, 4, 0, 0, ""},
        VerdictCase{"at_threshold", "", "5", 1, 5, action_quarantine, 0, "spam@admin.test"},
        VerdictCase{"case_counts", "user_in_whitelist", "1", 0, 1, 0, 0, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The empty text reads as 0, and 0 reaches a threshold of 0, so such a threshold marks even a mail
// without any score as spam.
TEST(Verdict, EmptyScoreIsZeroAndMeetsAZeroThreshold) {
    SessionPolicy record;
    record.spam_threshold = 0;
    apply_spam_verdict(record, "", "");
    EXPECT_EQ(record.is_spam, 1u);
    EXPECT_EQ(record.spam_score, 0);
}

// The fraction is cut toward zero before adding and is then gone: "3.7" plus 20 is "23", and
// "-1.5" counts as -1, so adding -4 gives "-5" and not "-6".
TEST(ScoreText, ReadAsAWholeNumberAndWrittenBack) {
    std::string score = "3.7";
    EXPECT_EQ(score_of(score), 3);
    add_to_score(score, 20);
    EXPECT_EQ(score, "23");
    score = "-1.5";
    add_to_score(score, -4);
    EXPECT_EQ(score, "-5");
    score = "";
    EXPECT_EQ(score_of(score), 0);
    add_to_score(score, 15);
    EXPECT_EQ(score, "15");
    EXPECT_EQ(score_of("  12abc"), 12);
}

// ----- Bayes -----

TEST(BayesTable, RowsComparedInSinglePrecision) {
    // A bound belongs to the row that begins there: 0.009 scores -4 and 0.01 scores -2. The float
    // 0.01f is slightly less than the double 0.01, so a comparison in double precision would put
    // it in the row below. Values outside 0 to 1 score 0.
    const std::pair<float, int> cases[] = {{0.0f, -4}, {0.009f, -4}, {0.01f, -2}, {0.049f, -2}, {0.05f, 0},
                                           {0.5f, 2},  {0.95f, 12},  {0.99f, 17}, {1.0f, 17},   {-0.1f, 0},
                                           {100.0f, 0}};
    for (const auto& [spamicity, score] : cases) EXPECT_EQ(bayes_row_score(spamicity), score) << spamicity;
    float printed = 0;
    // The same bound, reached from text as a classifier prints it, must land in the same row as
    // the literal.
    std::sscanf("0.010000", "%f", &printed);
    EXPECT_EQ(bayes_row_score(printed), -2);
}

class BayesProgram : public testing::TempDirTest {};

// The classifier is run as "PROGRAM -d DIR -v < MAIL": its arguments and the
// mail on its standard input.
TEST_F(BayesProgram, ArgumentsAndMailOnInput) {
    const std::string mail = write("mail", "Subject: x\n\nmarker-body\n");
    // The script prints 0.99 only if all three arguments and the mail's body are as expected. Any
    // mismatch leaves the output empty, which scores 0, so the 17 below proves all of them at
    // once.
    const std::string program = write("bogofilter", "#!/bin/sh\n[ \"$1\" = -d ] && [ \"$2\" = \"" + dir.string() +
                                                         "\" ] && [ \"$3\" = -v ] && grep -q marker-body && echo 0.99\n");
    // A freshly written file is not executable; without this the script could not be run.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_EQ(bayes_score_with(program.c_str(), dir.c_str(), mail.c_str()), 17);
    // A mail that cannot be opened adds nothing to the score and is not reported as an error.
    EXPECT_EQ(bayes_score_with(program.c_str(), dir.c_str(), (dir / "missing").c_str()), 0);
}

TEST_F(BayesProgram, FirstLineBeginsWithTheSpamicity) {
    const std::string mail = write("mail", "Subject: x\n\nbody\n");
    struct Case {
        const char* output;
        int score;
    };
    // The number has to come first. The third output names a spamicity of 1.000000 further on and
    // still scores 0.
    for (const Case& c : {Case{"0.999953 X-Bogosity: Spam, tests=bogofilter", 17}, Case{"0.000012 X-Bogosity: Ham", -4},
                          Case{"X-Bogosity: Spam, tests=bogofilter, spamicity=1.000000", 0}, Case{"", 0}}) {
        // The script reads the mail to its end before it answers. The output stands in single
        // quotes, so a case must not contain one.
        const std::string program = write("bogofilter", std::string("#!/bin/sh\ncat > /dev/null\necho '") + c.output + "'\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        EXPECT_EQ(bayes_score_with(program.c_str(), dir.c_str(), mail.c_str()), c.score) << c.output;
    }
}

// ----- spamd -----

TEST(SpamdAnswer, HeaderBlockJoinedAndRulesReadAfterIt) {
    testing::SocketPair spamd;
    // Writing from a second thread with a pause lets the reader meet a header that is not yet
    // complete; it has to go on reading and not take the status line for the whole.
    std::thread answer([&] {
        spamd.peer_writes("SPAMD/1.1 0 EX_OK\r\n");  // the status line may come alone
        usleep(20000);
        spamd.peer_writes_then_ends("Content-length: 21\r\nSpam: True ; 1001.3 / 5.0\r\n\r\nGTUBE,RCVD_ILLEGAL_IP");
    });
    std::string score, rules;
    // A plain EXPECT, because a fatal check would leave the test before join(), and destroying a
    // thread that is still joinable ends the program.
    EXPECT_EQ(spamd_result(spamd.near.get(), score, rules), 0);
    answer.join();
    EXPECT_EQ(score, "1001.3");
    EXPECT_EQ(rules, "GTUBE,RCVD_ILLEGAL_IP");
}

// Each CR LF becomes one blank and the empty line ends the block, so "rest" in the first case is
// not stored. A bare CR is kept as data, a bare LF ends the reading and is stored, and the end of
// the stream ends a block without an empty line.
TEST(SpamdAnswer, ReadingRules) {
    struct Case {
        const char* bytes;
        const char* stored;
    };
    for (const Case& c : {Case{"A B\r\nC\r\n\r\nrest", "A B C"}, Case{"A\rB\r\n\r\n", "A\rB"}, Case{"A B\nrest", "A B\n"},
                          Case{"A\r\nB", "A B"}}) {
        testing::SocketPair spamd;
        spamd.peer_writes_then_ends(c.bytes);
        char buffer[64];
        // The count leaves out the terminating zero, which the next check needs to be there.
        EXPECT_EQ(read_spamd_reply(spamd.near.get(), buffer, sizeof buffer), static_cast<int>(std::strlen(c.stored)));
        EXPECT_STREQ(buffer, c.stored);
    }
    testing::SocketPair silent;
    // An end of stream before any byte is an error, -1, and not an empty reply of length 0.
    silent.peer_closes();
    char buffer[16];
    EXPECT_EQ(read_spamd_reply(silent.near.get(), buffer, sizeof buffer), -1);
}

// The score is the ninth word: in the first header that is the 2.1 after "False ;". With EX_OK
// fewer words will do, and the score is then emptied, not left at the 9.9 of the call before. Five
// words without EX_OK are refused.
TEST(SpamdAnswer, UsableWithNineWordsOrEX_OK) {
    std::string status, score;
    EXPECT_TRUE(parse_spamd_header("SPAMD/1.1 0 EX_OK Content-length: 0 Spam: False ; 2.1 / 5.0", status, score));
    EXPECT_EQ(score, "2.1");
    EXPECT_TRUE(parse_spamd_header("SPAMD/1.1 76 ODD a b c d e 9.9", status, score));
    EXPECT_EQ(score, "9.9");
    EXPECT_TRUE(parse_spamd_header("SPAMD/1.1 0 EX_OK", status, score));
    EXPECT_EQ(score, "");
    EXPECT_FALSE(parse_spamd_header("SPAMD/1.0 76 Bad header line", status, score));
}

class SpamdRequest : public testing::TempDirTest {};

TEST_F(SpamdRequest, ThreeAddedLinesAndTheExactLength) {
    SessionPolicy record;
    record.spool_path = write("spool", std::string(1000, 'x'));
    record.helo_name = "client.test";
    record.client_ip = "198.19.0.10";
    record.store_name = "0123400ABC";
    record.mail_from = "alice@b.test";
    record.recipients = {"a@x.test", "b@x.test", "c@x.test"};
    // No reader thread is needed: the request is small enough to rest in the socket's buffer until
    // peer_reads().
    testing::SocketPair spamd;
    ASSERT_EQ(spamd_request(spamd.near.get(), record, 0), 0);
    const std::string sent = spamd.peer_reads();
    // Built with the same last argument as the request, so that it equals the line that was sent,
    // date included.
    const std::string received = spamd_received_line(record, 0);
    // no reverse name known: the word spamd reads as "none"
    EXPECT_EQ(received.rfind("Received: from client.test (unknown [198.19.0.10])\n\tby localhost (Tarnwick) with ESMTP\tid 0123400ABC; ", 0), 0u);
    EXPECT_EQ(received.substr(received.size() - 25), "\n +0000 (/etc/localtime)\n");
    // The length has to count the added lines as well as the 1000 bytes of the spool; spamd would
    // otherwise stop short of the mail's end.
    const std::string body = received + "X-AntiSpam-From: alice@b.test\nX-AntiSpam-To: a@x.test b@x.test c@x.test\n" +
                             std::string(1000, 'x');
    EXPECT_EQ(sent, "SYMBOLS SPAMC/1.3\r\nUser: root\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The scanners read the recipient's view when it differs from the spool's:
// what spamd gets, and what its length counts, is that view.
TEST_F(SpamdRequest, SendsTheScannersViewOfTheMail) {
    SessionPolicy record;
    record.spool_path = write("spool", "..stuffed\n");
    // The two files differ by one leading dot, which is enough to tell which of them was sent.
    record.scan_path = write("view", ".stuffed\n");
    testing::SocketPair spamd;
    ASSERT_EQ(spamd_request(spamd.near.get(), record, 0), 0);
    const std::string sent = spamd.peer_reads();
    // The leading line feed matters: with the spool's "..stuffed" a second dot would stand in its
    // place.
    EXPECT_EQ(sent.substr(sent.size() - 10), "\n.stuffed\n");
    const std::string body = sent.substr(sent.find("\r\n\r\n") + 4);
    EXPECT_NE(sent.find("Content-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

// The client's EHLO name is data in the Received line: it cannot plant a
// comment or an address that spamd would take for the relay's.
TEST(SpamdReceivedLine, HeloNameCarriesOnlyHostNameCharacters) {
    const struct {
        const char* helo;
        const char* carried;
    } cases[] = {
        {"mail.example.net", "mail.example.net"},
        {"[192.0.2.7]", "[192.0.2.7]"},
        {"[IPv6:2001:db8::1]", "[IPv6:2001:db8::1]"},
        {"mail.example.net (unknown [127.0.0.1])", "mail.example.netunknown127.0.0.1"},
        {"x)\n\tby evil", "xbyevil"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(received_helo_name(c.helo), c.carried) << c.helo;
        SessionPolicy record;
        record.helo_name = c.helo;
        record.client_ip = "198.19.0.10";
        const std::string line = spamd_received_line(record, 0);
        // rfind with position 0 looks at the start of the line only, so the name has to stand
        // exactly there, followed by the real client address.
        EXPECT_EQ(line.rfind(std::string("Received: from ") + c.carried + " (unknown [198.19.0.10])\n", 0), 0u) << line;
    }
}

// The client's confirmed reverse name stands where spamd reads it; anything
// that is no host name is no name.
TEST(SpamdReceivedLine, ClientNameOrTheWordForNone) {
    // Unlike the HELO name, a bad client name is not stripped down to its good characters but
    // replaced as a whole, so no remnant of it can pass for a host name.
    const struct {
        const char* name;
        const char* carried;
    } cases[] = {
        {"mail.example.net", "mail.example.net"},
        {"", "unknown"},
        {"198.19.0.10", "unknown"},
        {"x]) by evil", "unknown"},
        {"a\nb.test", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(received_client_name(c.name), c.carried) << c.name;
        SessionPolicy record;
        record.helo_name = "client.test";
        record.client_ip = "198.19.0.10";
        record.client_name = c.name;
        const std::string line = spamd_received_line(record, 0);
        EXPECT_EQ(line.rfind(std::string("Received: from client.test (") + c.carried + " [198.19.0.10])\n", 0), 0u)
            << line;
    }
}

// A long sender is shortened; its line keeps its line feed, so the recipients' line stays a header of its own.
TEST(SpamdFromLine, LongSenderKeepsTheLineEnd) {
    SessionPolicy record;
    // The address has 1017 characters; with the 17 of the label and the line feed the line would
    // have 1035.
    record.mail_from = std::string(1010, 's') + "@b.test";
    const std::string line = spamd_from_line(record);
    EXPECT_EQ(line.size(), limits::spamd_header_line - 1);
    EXPECT_EQ(line.rfind("X-AntiSpam-From: sss", 0), 0u);
    EXPECT_EQ(line.back(), '\n');
    // The first line feed is also the last character, so there is just one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(SpamdToLine, StopsBeforeTheFirstRecipientThatDoesNotFit) {
    SessionPolicy record;
    // The short third address would still fit but is left out as well: the list ends at the first
    // one that is too long and does not skip it.
    const std::string long_address = std::string(4080, 'l') + "@x.test";
    record.recipients = {"a@x.test", long_address, "b@x.test"};
    EXPECT_EQ(spamd_to_line(record), "X-AntiSpam-To: a@x.test\n");
}

}  // namespace
}  // namespace tarnwick
