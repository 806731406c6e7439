/*
 * Compares the text given to scanners with what the recipient will hold, first for single lines in
 * memory and then for a whole spool file. The flag that says a line differs is checked beside the
 * converted text.
 */
#include "session/scan_view.hpp"

#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

// The scanners' view is what the recipient's server stores from the
// delivered lines: stuffing dots gone, lines broken where the server breaks them.
TEST(ScanView, LinesAsTheRecipientGetsThem) {
    // One leading dot goes and a lone carriage return becomes a line break. In ".a\r.b" the first
    // dot is removed but the one after the break stays; "line\r" gains no extra empty line.
    const struct {
        const char* stored;
        const char* view;
        bool differs;
    } cases[] = {
        {"plain line", "plain line\n", false},
        {"", "\n", false},
        {"..stuffed", ".stuffed\n", true},
        {".=2E encoded", "=2E encoded\n", true},
        {".", ".\n", true},
        {"a\rb", "a\nb\n", true},
        {".a\r.b", "a\n.b\n", true},
        {"line\r", "line\n", true},
    };
    for (const auto& c : cases) {
        std::string view;
        append_recipient_view(c.stored, view);
        EXPECT_EQ(view, c.view) << c.stored;
        EXPECT_EQ(differs_for_recipient(c.stored), c.differs) << c.stored;
    }
}

class ScanViewFile : public testing::TempDirTest {};

TEST_F(ScanViewFile, WrittenBesideTheSpoolAndReadable) {
    const std::string spool = write("smtp.1.aaaaaa", "Subject: x\n\n..dot\nplain\n");
    SpoolFile view;
    ASSERT_TRUE(write_scan_view(spool, (dir.string() + "/").c_str(), view));
    EXPECT_EQ(read(view.path()), "Subject: x\n\n.dot\nplain\n");
    // Mode 0644: a scanner running as another user can read the view, but only the owner can write
    // it.
    EXPECT_EQ(std::filesystem::status(view.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    // An unreadable spool path is reported as false.
    SpoolFile missing;
    EXPECT_FALSE(write_scan_view((dir / "missing").string(), (dir.string() + "/").c_str(), missing));
}

}  // namespace
}  // namespace tarnwick
