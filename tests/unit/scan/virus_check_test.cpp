/*
 * Checks how the scanner's report becomes a verdict, first line by line and then for a whole run.
 * The line table feeds read_report_line directly. The run tests write a small shell script into a
 * temporary directory, let scan_virus_with start it in place of the real scanner, and read the
 * verdict from the SessionPolicy record. A line therefore yields a virus, a limit, an encrypted
 * archive or nothing, and the run weighs all lines together with the exit status.
 */
#include "scan/virus_check.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

// One line of clamdscan's report, as the virus check reads it.
struct LineCase {
    const char* line;
    ReportLine said;
    const char* name;  // what the name output holds afterwards
};

class ReportLines : public ::testing::TestWithParam<LineCase> {};

// The name starts as "before" to tell an output left alone from one that was emptied. Lines of
// fewer than three words leave it alone, while the "Access denied. ERROR" line empties it although
// it reports nothing.
TEST_P(ReportLines, ReadAsClamdMeantThem) {
    std::string name = "before";
    EXPECT_EQ(read_report_line(GetParam().line, name), GetParam().said) << GetParam().line;
    EXPECT_EQ(name, GetParam().name) << GetParam().line;
}

// The word after the path is the name. A family matches by whole dotted parts from the start of
// the name: Heuristics.Limits.Exceeded counts alone or with a further ".MaxFileSize", but not when
// the last part runs on as in ExceededByWorm.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportLines,
    ::testing::Values(
        LineCase{"/tmp/tarnwick/smtp.1.a: Eicar-Test-Signature.UNOFFICIAL FOUND\n", ReportLine::virus,
                 "Eicar-Test-Signature.UNOFFICIAL"},
        LineCase{"/tmp/f: Heuristics.Limits.Exceeded.MaxFileSize FOUND\n", ReportLine::limit,
                 "Heuristics.Limits.Exceeded.MaxFileSize"},
        LineCase{"/tmp/f: Heuristics.Limits.Exceeded.MaxScanSize FOUND\n", ReportLine::limit,
                 "Heuristics.Limits.Exceeded.MaxScanSize"},
        LineCase{"/tmp/f: Heuristics.Limits.Exceeded.MaxScanTime FOUND\n", ReportLine::limit,
                 "Heuristics.Limits.Exceeded.MaxScanTime"},
        LineCase{"/tmp/f: Heuristics.Limits.Exceeded FOUND\n", ReportLine::limit, "Heuristics.Limits.Exceeded"},
        LineCase{"/tmp/f: Heuristics.Encrypted.Zip FOUND\n", ReportLine::encrypted, "Heuristics.Encrypted.Zip"},
        LineCase{"/tmp/f: Heuristics.Encrypted.PDF FOUND\n", ReportLine::encrypted, "Heuristics.Encrypted.PDF"},
        // other heuristics are detections like any signature
        LineCase{"/tmp/f: Heuristics.Phishing.Email.SpoofedDomain FOUND\n", ReportLine::virus,
                 "Heuristics.Phishing.Email.SpoofedDomain"},
        LineCase{"/tmp/f: Heuristics.OLE2.ContainsMacros FOUND\n", ReportLine::virus, "Heuristics.OLE2.ContainsMacros"},
        // only clamd's own families: a name that merely begins like one is a virus
        LineCase{"/tmp/f: Heuristics.Limits.ExceededByWorm FOUND\n", ReportLine::virus,
                 "Heuristics.Limits.ExceededByWorm"},
        LineCase{"/tmp/f: Heuristics.EncryptedDropper.A FOUND\n", ReportLine::virus, "Heuristics.EncryptedDropper.A"},
        LineCase{"/tmp/f: Win.Heuristics.Encrypted.Zip FOUND\n", ReportLine::virus, "Win.Heuristics.Encrypted.Zip"},
        // "FOUND" anywhere in a line of three words, as documented
        LineCase{"/tmp/f: Worm.X UNFOUNDED\n", ReportLine::virus, "Worm.X"},
        LineCase{"/tmp/f: Heuristics.Encrypted.RAR UNFOUNDED\n", ReportLine::encrypted, "Heuristics.Encrypted.RAR"},
        LineCase{"/tmp/f: OK\n", ReportLine::nothing, "before"},
        LineCase{"/tmp/f: Access denied. ERROR\n", ReportLine::nothing, ""},
        LineCase{"FOUND it\n", ReportLine::nothing, "before"},
        LineCase{"", ReportLine::nothing, "before"}));

struct ScanCase {
    // Becomes part of the test's name, so it must be unique and free of spaces, dots and dashes.
    const char* name;
    const char* output;  // what the scanner prints
    int status;          // and its exit status
    int found;
    // Compared only when found is 1; the other rows leave it empty.
    const char* virus_name;
    Unfinished unfinished;
    // True where the scan gave no verdict: the scanner reported an error, or stopped early without
    // a virus in its report.
    bool failed;
};

// WithParamInterface adds the table's parameter to the directory fixture. TestWithParam would not
// do here, because it brings a second ::testing::Test base with it.
class ScannerOutput : public testing::TempDirTest, public ::testing::WithParamInterface<ScanCase> {};
class ScannerOutputTest : public testing::TempDirTest {};

TEST_P(ScannerOutput, TheReportDecidesTheMailsState) {
    const ScanCase& c = GetParam();
    // The output becomes the format of the shell's printf inside single quotes. The tables write
    // \\n so that the script holds \n and printf makes the line break; a % or a single quote in a
    // row would need escaping.
    const std::string scanner =
        write("scanner", std::string("#!/bin/sh\nprintf '") + c.output + "'\nexit " + std::to_string(c.status) + "\n");
    // The script is started as a program, which needs the execute permission.
    std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
    SessionPolicy record;
    record.virus_scan = 1;
    record.virus_actions = 6;
    record.virus_forward_to = "admin@x.test";
    record.spool_path = (dir / "smtp.1.abcdef").string();
    // The spool file itself is not created, as the script does not open it.
    EXPECT_EQ(scan_virus_with(scanner.c_str(), record), c.found);
    EXPECT_EQ(record.is_virus, static_cast<std::uint32_t>(c.found));
    EXPECT_EQ(record.virus_unfinished, c.unfinished);
    EXPECT_EQ(record.failed_scan, c.failed ? "virus check" : "");
    EXPECT_EQ(record.figures.failed_scanners[static_cast<std::size_t>(Scanner::clamd)], c.failed);
    // The configured virus actions and forward address take effect only for a virus. A scan that
    // failed or stopped early must leave both at their defaults, which the other branch checks.
    if (c.found) {
        EXPECT_EQ(record.virus_name, c.virus_name);
        EXPECT_EQ(record.actions, 6u);
        EXPECT_EQ(record.forward_to, "admin@x.test");
    } else {
        EXPECT_EQ(record.actions, 0u);
        EXPECT_EQ(record.forward_to, "");
    }
}

// The exit status alone does not decide: the eicar and limit rows both end with 1, yet only the
// first is a virus. A virus also clears the failure that a limit or encrypted archive in the same
// report would cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerOutput,
    ::testing::Values(
        ScanCase{"eicar", "/tmp/f: Eicar-Test-Signature FOUND\\n\\n--- SCAN SUMMARY ---\\n", 1, 1,
                 "Eicar-Test-Signature", Unfinished::no, false},
        ScanCase{"clean", "/tmp/f: OK\\n\\n----------- SCAN SUMMARY -----------\\nInfected files: 0\\n", 0, 0, "",
                 Unfinished::no, false},
        ScanCase{"found_inside_a_word", "/tmp/f: Worm.X UNFOUNDED\\n", 1, 1, "Worm.X", Unfinished::no, false},
        ScanCase{"too_few_words", "FOUND it\\n", 0, 0, "", Unfinished::no, false},
        ScanCase{"scanner_down", "ERROR: Could not connect to clamd on LocalSocket /run/clamd.ctl\\n", 2, 0, "",
                 Unfinished::no, true},
        ScanCase{"unreadable", "/tmp/f: Access denied. ERROR\\n", 2, 0, "", Unfinished::no, true},
        // clamd stopped at a limit or an encrypted archive: neither a virus nor clean
        ScanCase{"limit", "/tmp/f: Heuristics.Limits.Exceeded.MaxFileSize FOUND\\n\\nInfected files: 1\\n", 1, 0, "",
                 Unfinished::limits, true},
        ScanCase{"encrypted_zip", "/tmp/f: Heuristics.Encrypted.Zip FOUND\\n", 1, 0, "", Unfinished::encrypted, true},
        // a virus is a virus, before or after the scanner's stop
        ScanCase{"limit_then_virus",
                 "/tmp/f: Heuristics.Limits.Exceeded.MaxScanSize FOUND\\n/tmp/f: Eicar-Test-Signature FOUND\\n", 1, 1,
                 "Eicar-Test-Signature", Unfinished::no, false},
        ScanCase{"virus_then_encrypted", "/tmp/f: Eicar-Test-Signature FOUND\\n/tmp/f: Heuristics.Encrypted.Zip FOUND\\n",
                 1, 1, "Eicar-Test-Signature", Unfinished::no, false},
        // the first stop is the one reported
        ScanCase{"encrypted_then_limit",
                 "/tmp/f: Heuristics.Encrypted.RAR FOUND\\n/tmp/f: Heuristics.Limits.Exceeded.MaxFiles FOUND\\n", 1, 0,
                 "", Unfinished::encrypted, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The scanner gets the spool path as its one argument; its error output is
// read as well as its standard output.
TEST_F(ScannerOutputTest, PathAsArgumentAndErrorOutputRead) {
    // With any other number of arguments the script prints nothing and the test fails. With one,
    // it ends with echo's status 0, so the virus is found from the text although the exit status
    // reports none.
    const std::string scanner = write("scanner", "#!/bin/sh\n[ $# -eq 1 ] && echo \"$1: Eicar-Sig FOUND\" >&2\n");
    std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
    SessionPolicy record;
    record.virus_scan = 1;
    record.spool_path = (dir / "smtp.1.abcdef").string();
    EXPECT_EQ(scan_virus_with(scanner.c_str(), record), 1);
    EXPECT_EQ(record.virus_name, "Eicar-Sig");
}

TEST(VirusCheck, OffWhenTheScannerBitIsClear) {
    SessionPolicy record;
    // The scanner's bit is 1, so 2 leaves it clear while another bit is set. The empty failed_scan
    // shows that a check switched off does not count as a failed one.
    record.virus_scan = 2;
    EXPECT_EQ(scan_virus_with("/bin/false-scanner-never-run", record), 0);
    EXPECT_EQ(record.is_virus, 0u);
    EXPECT_EQ(record.failed_scan, "");
}

}  // namespace
}  // namespace tarnwick
