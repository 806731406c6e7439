/*
 * Runs the built command line tool through the shell and compares its standard output, both for
 * mail files and for its two informational options.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

#include "../fixtures/temp_dir.hpp"
#include "checksum_support.hpp"

namespace tarnwick {
namespace {

class Tool : public testing::TempDirTest {
protected:
    // The arguments reach the shell unquoted, so a path with blanks would be split. The exit
    // status from pclose is not looked at; only the text counts.
    std::string run(const std::string& arguments) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen((std::string(TARNWICK_CHECKSUM_TOOL) + " " + arguments).c_str(), "r"),
                                                            pclose);
        std::string out;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
        return out;
    }
};

TEST_F(Tool, OneLinePerFileWithItsThreeTexts) {
    // Forty letters are enough for the body checksum but not for the two fuzzy ones, which are
    // printed as zeros.
    const std::string body(40, 'x');
    const std::string good = write("good.eml", "Subject: x\n\n" + body + "\n");
    const std::string broken = write("broken.eml", "Subject: no end of header\n");
    EXPECT_EQ(run(good + " " + broken), good + " " + testing::md5_hex(body) + " " + testing::zeros + " " + testing::zeros +
                                            "\n" + broken + " -1\n");
}

TEST_F(Tool, VersionAndHelpAreOptionsNotFiles) {
    EXPECT_EQ(run("--version"), std::string("tarnwick-checksum ") + TARNWICK_VERSION + "\n");
    // rfind with start position 0 can match only at the beginning, so this checks a prefix.
    EXPECT_EQ(run("--help").rfind("usage: tarnwick-checksum FILE...\n", 0), 0u);
}

}  // namespace
}  // namespace tarnwick
