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

// A record's own words for its place are used only when they are of the
// store's shapes and name one place; anything else is refused, with why.
TEST(QuarantineRecord, RefusesAnIdKindOrDateOfAnotherShape) {
    struct Case {
        const char* id;
        const char* kind;
        const char* date;
        const char* why;  // empty: taken
    };
    const Case cases[] = {
        {"20261231/virus/0123400ABC", "virus", "20261231", ""},
        {"20261231/spam/abcdefghij", "spam", "20261231", ""},
        {"20261231/virus/0123400ABC", "../../../../../etc/cron.d", "20261231", "kind"},
        {"20261231/virus/0123400ABC", "/usr/local/sbin", "20261231", "kind"},
        {"20261231/virus/0123400ABC", "spam", "20261231", "kind"},
        {"20261231/virus/0123400ABC", "", "20261231", "kind"},
        {"20261231/virus/0123400ABC", "virus", "../../etc", "date"},
        {"20261231/virus/0123400ABC", "virus", "20261230", "date"},
        {"../../../../../etc/cron.d/CRONCRONAA", "virus", "20261231", "id"},
        {"20261231/virus/../../../etc/x", "virus", "20261231", "id"},
        {"20261231/Virus/0123400ABC", "Virus", "20261231", "id"},
        {"2026123a/virus/0123400ABC", "virus", "2026123a", "id"},
        {"20261231/virus/0123400AB", "virus", "20261231", "id"},
        {"20261231/virus/0123400ABCD", "virus", "20261231", "id"},
        {"20261231/virus/0123400AB.", "virus", "20261231", "id"},
        {"20261231/virus/0123400AB\xC3", "virus", "20261231", "id"},
        {"20261231//0123400ABC", "", "20261231", "id"},
        {"/20261231/virus/0123400ABC", "virus", "20261231", "id"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("id: ") + c.id + "\nkind: " + c.kind + "\ndate: " + c.date + "\n";
        std::string problem;
        const auto record = parse_quarantine_record(text, &problem);
        EXPECT_EQ(record.has_value(), *c.why == '\0') << text;
        if (*c.why) {
            EXPECT_EQ(problem.rfind(c.why, 0), 0u) << text << problem;
        }
    }
}

// A release's recipients may hold the separators of its line.
TEST(QuarantineRecord, ReleaseLinesReadBackWhateverTheRecipientsHold) {
    QuarantineRecord record = sample();
    record.releases = {{"2027-01-01T00:00:00Z", "\"a reply=x\"@example.test,\"b to=y\"@example.test",
                        "250 2.0.0 reply=z to=w", true},
                       {"2027-01-01T00:00:01Z", "\"c\\x20 reply=\"@example.test", "", false}};
    const auto back = parse_quarantine_record(format_quarantine_record(record));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->releases.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back->releases[i].when, record.releases[i].when);
        EXPECT_EQ(back->releases[i].to, record.releases[i].to);
        EXPECT_EQ(back->releases[i].reply, record.releases[i].reply);
        EXPECT_EQ(back->releases[i].accepted, record.releases[i].accepted);
    }
    // a line written before the separator was escaped reads as it always did
    const auto old = parse_quarantine_record("id: 20261231/virus/0123400ABC\nkind: virus\ndate: 20261231\n"
                                             "release: 2027-01-01T00:00:00Z accepted to=bob@example.test reply=250 ok\n");
    ASSERT_TRUE(old.has_value());
    ASSERT_EQ(old->releases.size(), 1u);
    EXPECT_EQ(old->releases[0].to, "bob@example.test");
    EXPECT_EQ(old->releases[0].reply, "250 ok");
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

// A record is read only through plain folders, as a plain file, and only
// when its text names the place it was found in.
TEST_F(RecordFiles, ReadOnlyAtItsOwnPlaceAndNeverThroughALink) {
    const QuarantineRecord record = sample();
    ASSERT_TRUE(write_quarantine_record(dir.string(), record));
    std::string problem;
    // the record's text names another place than where it lies
    std::filesystem::create_directories(dir / "20261231" / "spam");
    std::filesystem::copy_file(dir / "20261231" / "virus" / "0123400ABC", dir / "20261231" / "spam" / "0123400ABC");
    EXPECT_FALSE(read_quarantine_record(dir.string(), "20261231/spam/0123400ABC", &problem).has_value());
    EXPECT_NE(problem.find("not used"), std::string::npos) << problem;
    // the kind folder is a link to a folder holding a record of that name
    std::filesystem::rename(dir / "20261231" / "virus", dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "20261231" / "virus");
    EXPECT_FALSE(read_quarantine_record(dir.string(), record.id, &problem).has_value());
    // nor is a record written through it
    EXPECT_FALSE(write_quarantine_record(dir.string(), record));
    QuarantineRecord forged = record;
    forged.kind = "../../elsewhere";
    EXPECT_FALSE(write_quarantine_record(dir.string(), forged));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "20261231" / "virus"));
}

}  // namespace
}  // namespace tarnwick
