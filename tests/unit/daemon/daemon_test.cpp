/*
 * Feeds the daemon's startup readers small files from a temporary directory and checks what they
 * leave behind. The settings readers store their result in the global process_values or behind
 * client_share(), and append refused input to the list operator_setting_problems() returns. Both
 * outlive a single read, so the tests compare the list with its size beforehand, and some put a
 * default back at the end. The remaining tests work on real directories: removing one child's
 * spool files, and emptying, replacing and handing over the spool folder.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/accept_loop.hpp"
#include "daemon/bayes_ready.hpp"
#include "daemon/gateway_header.hpp"
#include "daemon/operator_settings.hpp"
#include "trace/process_values.hpp"
#include "daemon/startup.hpp"
#include "common/limits.hpp"

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using TempDir = testing::TempDirTest;

// The limit is inclusive and holds for each count by itself: 200 and 200 pass, 200 and 199 do not.
// A line with one count, or without the .MSG_COUNT word, is not ready, and the width of the gap
// between columns does not matter.
TEST(BayesCountLine, BothCountsMustReachTwoHundred) {
    EXPECT_TRUE(is_ready_count_line(".MSG_COUNT                        200    200\n"));
    EXPECT_FALSE(is_ready_count_line(".MSG_COUNT 200 199\n"));
    EXPECT_FALSE(is_ready_count_line(".MSG_COUNT 200\n"));
    EXPECT_FALSE(is_ready_count_line("spam   good\n"));
}

TEST_F(TempDir, BayesQueryRunsOnlyWhenTheWordListChangesSize) {
    const fs::path wordlist = dir / "wordlist.db";
    const fs::path runs = dir / "runs";
    // Each run appends the four bytes "run\n" to the runs file, so its size tells how often the
    // command ran. The heading line printed before the counts shows that the reader has to look
    // past the first line of output.
    const std::string command = "echo run >> " + runs.string() + "; printf 'spam   good\\n.MSG_COUNT 250 300\\n'";
    std::ofstream(wordlist) << "four";
    check_bayes_ready_with(wordlist.c_str(), command.c_str());
    EXPECT_EQ(process_values.bayes_ready, 1);
    check_bayes_ready_with(wordlist.c_str(), command.c_str());
    EXPECT_EQ(fs::file_size(runs), 4u);  // one "run\n": the second call saw the same size
    // Appending takes the word list from 4 to 8 bytes. The temporary stream closes at the end of
    // the statement, so the new size is on disk before the next check looks at it.
    std::ofstream(wordlist, std::ios::app) << "more";
    // This command leaves no trace in the runs file; the flag falling from 1 to 0 is the proof
    // that it ran, and that readiness can be lost again.
    check_bayes_ready_with(wordlist.c_str(), "printf '.MSG_COUNT 200 199\\n'");
    EXPECT_EQ(process_values.bayes_ready, 0);
}

TEST_F(TempDir, TwoWordSettingsTakeTheirChoiceAndSayAnyOtherWord) {
    struct Case {
        // The reader and the field it fills travel together in a row, so one loop can serve
        // settings that live in different fields.
        void (*read)(const char*);
        int* value;
        const char* content;  // nullptr: no file
        int expected;
        // Whether this read must add to the list of problems.
        bool said;
    };
    // Rows run in order on the same globals, so "subject" after "header" also shows a 1 going back
    // to 0. Words match whole and in exact case, while a closing line feed is ignored. An unknown
    // word gives 0 for the first three settings but 1 for defer_unscanned, whose missing file
    // still gives 0.
    const Case cases[] = {
        {read_verdict_marks_from, &process_values.verdict_marks_in_header, nullptr, 0, false},
        {read_verdict_marks_from, &process_values.verdict_marks_in_header, "header\n", 1, false},
        {read_verdict_marks_from, &process_values.verdict_marks_in_header, "subject", 0, false},
        {read_verdict_marks_from, &process_values.verdict_marks_in_header, "Header", 0, true},
        {read_transparent_from, &process_values.transparent_source, nullptr, 0, false},
        {read_transparent_from, &process_values.transparent_source, "on", 1, false},
        {read_transparent_from, &process_values.transparent_source, "off", 0, false},
        {read_transparent_from, &process_values.transparent_source, "yes", 0, true},
        {read_routed_recipients_from, &process_values.allow_routed_recipients, nullptr, 0, false},
        {read_routed_recipients_from, &process_values.allow_routed_recipients, "allow", 1, false},
        {read_routed_recipients_from, &process_values.allow_routed_recipients, "refuse", 0, false},
        {read_routed_recipients_from, &process_values.allow_routed_recipients, "allowed", 0, true},
        // a mail no scanner saw is never let through on a word that is not "deliver"
        {read_operator_settings_from, &process_values.defer_unscanned, nullptr, 0, false},
        {read_operator_settings_from, &process_values.defer_unscanned, "deliver\n", 0, false},
        {read_operator_settings_from, &process_values.defer_unscanned, "defer\n", 1, false},
        {read_operator_settings_from, &process_values.defer_unscanned, "defers\n", 1, true},
        {read_operator_settings_from, &process_values.defer_unscanned, "DEFER\n", 1, true},
        {read_operator_settings_from, &process_values.defer_unscanned, "delivr\n", 1, true},
    };
    for (const Case& c : cases) {
        const std::string file = c.content ? write("setting", c.content) : (dir / "missing").string();
        // The list keeps the problems of earlier reads, so only its growth says something about
        // this one.
        const std::size_t problems_before = operator_setting_problems().size();
        c.read(file.c_str());
        EXPECT_EQ(*c.value, c.expected) << (c.content ? c.content : "no file");
        EXPECT_EQ(operator_setting_problems().size() > problems_before, c.said) << (c.content ? c.content : "no file");
    }
}

// An unknown word falls back to off and is reported, even when it differs only in case, as
// "Enforce" does. A missing or empty file gives off silently.
TEST_F(TempDir, SenderChecksSettingIsOffUnlessItSaysReportOrEnforce) {
    const struct {
        const char* content;  // nullptr: no file
        AuthenticationMode expected;
        bool said;
    } cases[] = {
        {nullptr, AuthenticationMode::off, false},        {"", AuthenticationMode::off, false},
        {"report\n", AuthenticationMode::report, false},  {"enforce", AuthenticationMode::enforce, false},
        {"off", AuthenticationMode::off, false},          {"Enforce", AuthenticationMode::off, true},
        {"on", AuthenticationMode::off, true},
    };
    for (const auto& c : cases) {
        const std::string file = c.content ? write("authentication", c.content) : (dir / "missing").string();
        const std::size_t problems_before = operator_setting_problems().size();
        read_authentication_from(file.c_str());
        EXPECT_EQ(process_values.authentication, c.expected) << (c.content ? c.content : "no file");
        EXPECT_EQ(operator_setting_problems().size() > problems_before, c.said) << (c.content ? c.content : "no file");
    }
    // The table happens to end at off already; this keeps later tests independent of the order of
    // its rows.
    process_values.authentication = AuthenticationMode::off;
}

TEST_F(TempDir, AuthservIdIsTheFilesNameOrTheHostName) {
    // One byte is held back from gethostname, so the zeroed array stays terminated even if the
    // name is cut short.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // 201 characters must be kept whole, while the 300 below are refused. Both strings are named
    // variables because the table stores only pointers into them.
    const std::string long_name = std::string(100, 'a') + "." + std::string(100, 'b');
    const std::string too_long(300, 'a');
    const struct {
        const char* content;  // nullptr: no file
        std::string expected;  // empty: the host name
        // True where the first word holds a refused character or is too long; further words on the
        // line are dropped without a report.
        bool said;
    } cases[] = {
        {nullptr, "", false},
        {"", "", false},
        {"  mx1.Example-Site.test_2 more words\n", "mx1.Example-Site.test_2", false},
        {long_name.c_str(), long_name, false},  // longer than the one-word settings hold
        {"mx;dkim=pass", "", true},
        {"mx\xc3\xa9.test", "", true},
        {too_long.c_str(), "", true},
    };
    for (const auto& c : cases) {
        const std::string file = c.content ? write("authserv_id", c.content) : (dir / "missing").string();
        const std::size_t problems_before = operator_setting_problems().size();
        read_authserv_id_from(file.c_str());
        EXPECT_EQ(std::string(process_values.authserv_id), c.expected.empty() ? std::string(host) : c.expected)
            << (c.content ? c.content : "no file");
        EXPECT_EQ(operator_setting_problems().size() > problems_before, c.said) << (c.content ? c.content : "no file");
    }
}

TEST_F(TempDir, AuthenticationPointsTakeGoodLinesAndSayTheOthers) {
    // A missing file is no problem: it gives the three defaults and leaves the list as it was.
    const std::size_t problems_before = operator_setting_problems().size();
    read_authentication_points_from((dir / "missing").string().c_str());
    EXPECT_EQ(operator_setting_problems().size(), problems_before);
    EXPECT_EQ(process_values.spf_fail_points, limits::spf_fail_points);
    EXPECT_EQ(process_values.spf_softfail_points, limits::spf_softfail_points);
    EXPECT_EQ(process_values.dmarc_fail_points, limits::dmarc_fail_points);
    // Comment and blank lines are passed over, and leading blanks, a tab between the words and a
    // carriage return at the end are accepted. A bad line does not undo the good ones before it.
    const std::string file = write("points",
                                   "# points for failed checks\n"
                                   "spf_fail 7\n"
                                   "\n"
                                   "  dmarc_fail\t0 \r\n"
                                   "spf_softfail 101\n"   // too many: the default stands
                                   "spf_softfail -1\n"
                                   "spf_softfail 2.5\n"
                                   "spf_softfail\n"
                                   "dkim_fail 3\n");
    read_authentication_points_from(file.c_str());
    EXPECT_EQ(process_values.spf_fail_points, 7);
    // Zero is a valid number of points, not a sign that the setting is absent.
    EXPECT_EQ(process_values.dmarc_fail_points, 0);
    EXPECT_EQ(process_values.spf_softfail_points, limits::spf_softfail_points);
    // Five problems, one for each of the last five lines: 101, -1, 2.5, the missing number and the
    // unknown name.
    EXPECT_EQ(operator_setting_problems().size(), problems_before + 5);
    EXPECT_NE(operator_setting_problems().back().find("line 9 \"dkim_fail 3\""), std::string::npos);
    // Reading again without a file must bring the default back instead of keeping the 7.
    read_authentication_points_from((dir / "missing").string().c_str());
    EXPECT_EQ(process_values.spf_fail_points, limits::spf_fail_points);
}

// Places run from 1 to 20: 0 and 21 both give the default and one problem. A bad second word costs
// only itself, so "4 Relaying" keeps the 4, and an extra third word is reported while "4 relaying"
// still counts.
TEST_F(TempDir, ClientShareIsANumberOfPlacesAndMayCountRelayingClients) {
    const int usual = limits::default_client_share;
    const struct {
        const char* content;  // nullptr: no file
        int places;
        bool relaying_counted;
        std::size_t said;
    } cases[] = {
        {nullptr, usual, false, 0},         {"", usual, false, 0},
        {"3\n", 3, false, 0},               {"1", 1, false, 0},
        {"20 relaying\n", 20, true, 0},     {"8\nrelaying\n", 8, true, 0},
        {"0\n", usual, false, 1},           {"21\n", usual, false, 1},
        {"-2", usual, false, 1},            {"5x", usual, false, 1},
        {"relaying\n", usual, false, 1},    // no number: said, and no "relaying" after one
        {"4 Relaying", 4, false, 1},        {"4 relaying 9", 4, true, 1},
    };
    for (const auto& c : cases) {
        const std::string file = c.content ? write("client_share", c.content) : (dir / "missing").string();
        const std::size_t problems_before = operator_setting_problems().size();
        read_client_share_from(file.c_str());
        EXPECT_EQ(client_share().places, c.places) << (c.content ? c.content : "no file");
        EXPECT_EQ(client_share().relaying_counted, c.relaying_counted) << (c.content ? c.content : "no file");
        // The exact number matters here: "relaying" alone must be reported once, not once for the
        // number and again for the word.
        EXPECT_EQ(operator_setting_problems().size() - problems_before, c.said) << (c.content ? c.content : "no file");
    }
    // The last row leaves 4 places with relaying clients counted, so the defaults are read back
    // for later tests.
    read_client_share_from((dir / "missing").string().c_str());
}

// Only the first line of the file goes into the header. The comparison is exact to the last byte:
// the text with an id read from the file ends in a line feed, the fallback text does not.
TEST_F(TempDir, GatewayHeaderFromTheApplianceId) {
    std::ofstream(dir / "dev_id") << "0011223344AB\nsecond line\n";
    build_gateway_header_from((dir / "dev_id").c_str());
    EXPECT_STREQ(process_values.gateway_header, "X-Anti-Spam: Anti-Spam Gateway cleanup, with id 0011223344AB\n");
    build_gateway_header_from((dir / "missing").c_str());
    EXPECT_STREQ(process_values.gateway_header, "X-Anti-Spam: Anti-Spam Gateway cleanup, with id 000000000000");
}

TEST_F(TempDir, ReapingRemovesOnlyThatChildsSpoolFiles) {
    for (const char* name : {"smtp.123.aaaaaa", "smtp.123.bbbbbb", "smtp.1234.cccccc", "other"})
        std::ofstream(dir / name) << "x";
    // The directory is passed with its closing slash. Child 1234 shares the digits of 123, so the
    // number has to match up to the dot that follows it.
    remove_child_spool_files((dir.string() + "/").c_str(), 123);
    EXPECT_FALSE(fs::exists(dir / "smtp.123.aaaaaa"));
    EXPECT_FALSE(fs::exists(dir / "smtp.123.bbbbbb"));
    EXPECT_TRUE(fs::exists(dir / "smtp.1234.cccccc"));
    EXPECT_TRUE(fs::exists(dir / "other"));
}

TEST_F(TempDir, SpoolResetEmptiesAndReplacesAPlantedLink) {
    const fs::path spool = dir / "spool";
    const fs::path target = dir / "target";
    fs::create_directories(target);
    std::ofstream(target / "keep") << "x";
    fs::create_directory_symlink(target, spool);
    // The caller's own ids are used, so this test needs no root. The link itself must go and a
    // real directory take its place, with the file behind the link untouched.
    ASSERT_EQ(reset_spool_directory(spool.c_str(), geteuid(), getegid()), 0);
    EXPECT_FALSE(fs::is_symlink(spool));
    EXPECT_TRUE(fs::is_directory(spool));
    EXPECT_TRUE(fs::exists(target / "keep"));
    // The second reset meets a real directory instead of a link and must empty it.
    std::ofstream(spool / "left") << "x";
    ASSERT_EQ(reset_spool_directory(spool.c_str(), geteuid(), getegid()), 0);
    EXPECT_TRUE(fs::is_empty(spool));
    struct stat status{};
    ASSERT_EQ(stat(spool.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be 0755 with none of them
    // set.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// The sessions run as the service account: the folder is made theirs.
TEST_F(TempDir, SpoolFolderBelongsToTheServiceAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    const fs::path spool = dir / "spool";
    constexpr uid_t service_uid = 65534;
    constexpr gid_t service_gid = 65534;
    ASSERT_EQ(reset_spool_directory(spool.c_str(), service_uid, service_gid), 0);
    struct stat status{};
    // lstat looks at the entry itself, so the owner checked is that of the folder and not of
    // something a link leads to.
    ASSERT_EQ(lstat(spool.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, service_uid);
    EXPECT_EQ(status.st_gid, service_gid);
    // A folder that already belongs to the other account must not make the reset fail.
    EXPECT_EQ(reset_spool_directory(spool.c_str(), service_uid, service_gid), 0);  // again at the next start
}

}  // namespace
}  // namespace tarnwick
