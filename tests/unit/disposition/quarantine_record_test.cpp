#include "disposition/quarantine_record.hpp"

#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

QuarantineRecord sample() {
    QuarantineRecord record;
    record.id = "20261231/virus/0123400ABC";
    record.kind = "virus";
    record.date = "20261231";
    record.stored = "2026-12-31T23:59:59Z";
    record.sender = "\"a b\\\"\"@b.test";
    record.recipients = {"bob@example.test", "carol@example.test"};
    record.client = "198.19.0.10";
    record.subject = "Invoice\rrecipient: evil@x.test\n\xc3\xa9";
    record.verdict = "Eicar-Test-Signature.UNOFFICIAL";
    record.server = "198.18.2.25";
    record.releases = {{"2027-01-01T00:00:00Z", "bob@example.test", "450 4.2.0 busy reply=x", false},
                       {"2027-01-01T00:05:00Z", "bob@example.test,carol@example.test", "250 2.0.0 Message queued", true}};
    return record;
}

// Client text cannot add a line or a field to the record: every value comes back as it went in.
TEST(QuarantineRecord, ReadsBackWhatItWrote) {
    const QuarantineRecord record = sample();
    const std::string text = format_quarantine_record(record);
    EXPECT_EQ(text.find("\nrecipient: evil"), std::string::npos);
    const auto back = parse_quarantine_record(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(format_quarantine_record(*back), text);
    EXPECT_EQ(back->subject, record.subject);
    EXPECT_EQ(back->sender, record.sender);
    EXPECT_EQ(back->recipients, record.recipients);
    ASSERT_EQ(back->releases.size(), 2u);
    EXPECT_EQ(back->releases[0].reply, "450 4.2.0 busy reply=x");
    EXPECT_FALSE(back->releases[0].accepted);
    EXPECT_TRUE(back->released());
}

TEST(QuarantineRecord, OnlyWellFormedIdsNameAPath) {
    EXPECT_EQ(record_path("/r", "20261231/spam/0123400ABC"), "/r/20261231/spam/0123400ABC");
    for (const char* id : {"../../etc/passwd", "20261231/virus/../../x", "2026123/virus/0123400ABC",
                           "20261231/other/0123400ABC", "20261231/spam/0123400AB/", "20261231/spam/012340.ABC"})
        EXPECT_FALSE(record_path("/r", id).has_value()) << id;
}

class RecordFiles : public testing::TempDirTest {};

TEST_F(RecordFiles, WrittenWholeUnderItsDayAndKind) {
    const QuarantineRecord record = sample();
    ASSERT_TRUE(write_quarantine_record(dir.string(), record));
    EXPECT_TRUE(std::filesystem::exists(dir / "20261231" / "virus" / "0123400ABC"));
    const auto back = read_quarantine_record(dir.string(), record.id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(format_quarantine_record(*back), format_quarantine_record(record));
    // a link planted as the record is replaced, its target left alone
    write("victim", "precious");
    std::filesystem::remove(dir / "20261231" / "virus" / "0123400ABC");
    std::filesystem::create_symlink(dir / "victim", dir / "20261231" / "virus" / "0123400ABC");
    ASSERT_TRUE(write_quarantine_record(dir.string(), record));
    EXPECT_EQ(read(dir / "victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "20261231" / "virus" / "0123400ABC"));
}

}  // namespace
}  // namespace tarnwick
