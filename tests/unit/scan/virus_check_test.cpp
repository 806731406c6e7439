/*
 * Runs scan_virus_with on small shell scripts that play the scanner and checks what it records in
 * the SessionPolicy. The verdict comes from the printed text: a line with FOUND sets is_virus and
 * the virus name and copies the configured actions and forward address to the mail. Without such a
 * line the mail keeps actions 0. The last test covers the switch that turns the scanner off.
 */
#include "scan/virus_check.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

struct ScanCase {
    const char* name;
    // Pasted into a single-quoted printf format in the script, so a line feed is written as \\n
    // here and made by printf. A percent sign or a single quote would change the script.
    const char* output;  // what the scanner prints
    int found;
    const char* virus_name;
};

class ScannerOutput : public testing::TempDirTest, public ::testing::WithParamInterface<ScanCase> {};
class ScannerOutputTest : public testing::TempDirTest {};

TEST_P(ScannerOutput, FoundLineMarksTheMail) {
    const std::string scanner = write("scanner", std::string("#!/bin/sh\nprintf '") + GetParam().output + "'\n");
    std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
    SessionPolicy record;
    record.virus_scan = 1;
    record.virus_actions = 6;
    record.virus_forward_to = "admin@x.test";
    // Only a name: the file is not created, since these scripts do not open it.
    record.spool_path = (dir / "smtp.1.abcdef").string();
    EXPECT_EQ(scan_virus_with(scanner.c_str(), record), GetParam().found);
    EXPECT_EQ(record.is_virus, static_cast<std::uint32_t>(GetParam().found));
    if (GetParam().found) {
        EXPECT_EQ(record.virus_name, GetParam().virus_name);
        EXPECT_EQ(record.actions, 6u);
        EXPECT_EQ(record.forward_to, "admin@x.test");
    } else {
        EXPECT_EQ(record.actions, 0u);
    }
}

// FOUND counts even inside a longer word, as in UNFOUNDED, and the virus name is the word before
// it. A line that starts with FOUND has no name and does not count. A scanner that reports an
// error gives 0, the same result as a clean mail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerOutput,
    ::testing::Values(
        ScanCase{"eicar", "/tmp/f: Eicar-Test-Signature FOUND\\n\\n--- SCAN SUMMARY ---\\n", 1, "Eicar-Test-Signature"},
        ScanCase{"clean", "/tmp/f: OK\\n\\n----------- SCAN SUMMARY -----------\\nInfected files: 0\\n", 0, ""},
        ScanCase{"found_inside_a_word", "/tmp/f: Worm.X UNFOUNDED\\n", 1, "Worm.X"},
        ScanCase{"too_few_words", "FOUND it\\n", 0, ""},
        ScanCase{"scanner_down", "ERROR: Could not connect to clamd on LocalSocket /run/clamd.ctl\\n", 0, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The scanner gets the spool path as its one argument; its error output is
// read as well as its standard output.
TEST_F(ScannerOutputTest, PathAsArgumentAndErrorOutputRead) {
    // Prints only when there is exactly one argument, so finding the name proves both the argument
    // count and that error output is read.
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
    // 2 has the lowest bit clear; the other tests set 1 to turn this scanner on.
    record.virus_scan = 2;
    EXPECT_EQ(scan_virus_with("/bin/false-scanner-never-run", record), 0);
    EXPECT_EQ(record.is_virus, 0u);
}

}  // namespace
}  // namespace tarnwick
