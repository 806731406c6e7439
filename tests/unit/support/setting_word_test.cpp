// The one reader of the operator's one-word settings: a word it does not know
// is said, naming the file, the word and the reading used, and the setting's
// safe reading stands.
#include "support/setting_word.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"
#include "common/limits.hpp"

namespace tarnwick {
namespace {

using SettingWord = testing::TempDirTest;

TEST_F(SettingWord, EachWordItsReadingAnyOtherTheSafeOneAndSaid) {
    struct Case {
        const char* content;  // nullptr: no file
        // This and reading are positions in the word list: 0 is deliver, 1 is defer. The safe
        // position serves an unknown word; a missing, empty or blank file gives 0 even where safe
        // is 1.
        std::size_t safe;
        std::size_t reading;
        const char* said;  // nullptr: nothing said
    };
    // Only the first word counts, so "defer  and more words" is accepted without a message. The
    // match is exact: other case, an added letter or a comma makes the word unknown. The
    // "deliver," row has safe 0, which shows that the reading follows the position given. The byte
    // order mark is a literal of its own because the d, e and f of "defer" would otherwise be read
    // on as hex digits of its last escape.
    const Case cases[] = {
        {nullptr, 1, 0, nullptr},
        {"", 1, 0, nullptr},
        {" \n\t\n", 1, 0, nullptr},
        {"deliver\n", 1, 0, nullptr},
        {"defer", 1, 1, nullptr},
        {"\n  defer  and more words\n", 1, 1, nullptr},
        {"defers\n", 1, 1, "holds \"defers\", which is not deliver or defer: read as \"defer\" (the safe effect)"},
        {"DEFER\n", 1, 1, "holds \"DEFER\", which is not deliver or defer: read as \"defer\""},
        {"Deliver\n", 1, 1, "holds \"Deliver\""},
        {"deliver,\n", 0, 0, "holds \"deliver,\", which is not deliver or defer: read as \"deliver\""},
        {"\xef\xbb\xbf" "defer\n", 1, 1, "holds \"\xef\xbb\xbf" "defer\""},  // a byte order mark is no blank
    };
    for (const Case& c : cases) {
        // Kept in a named string because the setting holds only the pointer from c_str().
        const std::string file = c.content ? write("setting", c.content) : (dir / "missing").string();
        std::vector<std::string> problems;
        const std::size_t reading =
            read_setting_choice({file.c_str(), {"deliver", "defer"}, c.safe, "the safe effect"}, problems);
        // A null content must not be streamed as a C string, so the messages use this text.
        const char* shown = c.content ? c.content : "no file";
        EXPECT_EQ(reading, c.reading) << shown;
        if (!c.said) {
            EXPECT_TRUE(problems.empty()) << shown;
            continue;
        }
        // Stops here on a wrong count, since the lines below read problems[0].
        ASSERT_EQ(problems.size(), 1u) << shown;
        EXPECT_TRUE(problems[0].starts_with(file + " holds ")) << problems[0];
        // A row may give just part of the message, so it is searched for and not compared whole.
        EXPECT_NE(problems[0].find(c.said), std::string::npos) << problems[0];
    }
}

TEST_F(SettingWord, AThirdWordAndAFileThatCannotBeReadAreSaid) {
    const std::string file = write("setting", "opportunistc\n");
    std::vector<std::string> problems;
    EXPECT_EQ(read_setting_choice({file.c_str(), {"off", "opportunistic", "strict"}, 1, "e"}, problems), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("which is not off, opportunistic or strict: read as \"opportunistic\" (e)"),
              std::string::npos)
        << problems[0];
    std::filesystem::create_directory(dir / "folder");  // opens, but no word can be read from it
    // Drops the first message, so the one counted below can come only from the folder.
    problems.clear();
    EXPECT_EQ(read_setting_choice({(dir / "folder").c_str(), {"deliver", "defer"}, 1, "e"}, problems), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("cannot be read"), std::string::npos) << problems[0];
}

TEST_F(SettingWord, FirstWordIsCutAtItsLength) {
    // The 100 must not fall below limits::setting_word_length, or the word would be shorter than
    // the text expected.
    const std::string file = write("setting", std::string(100, 'x') + "\n");
    EXPECT_EQ(setting_first_word(file.c_str()), std::string(limits::setting_word_length, 'x'));
    EXPECT_EQ(setting_first_word((dir / "missing").c_str()), "");
}

}  // namespace
}  // namespace tarnwick
