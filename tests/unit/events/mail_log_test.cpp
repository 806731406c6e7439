#include "events/mail_log.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A value is bare only when nothing in it could start a field or a line.
TEST(MailLog, ValuesThatCouldAddAFieldAreQuoted) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"alice@b.test", "alice@b.test"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"x\" road=passed", "\"x\\\" road=passed\""},
        {"key=value", "\"key=value\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\r", "\"line\\x0Abreak\\x0D\""},
        {"\xc3\xa9t\xc3\xa9", "\"\\xC3\\xA9t\\xC3\\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(mail_log_value(c.value), c.written) << c.value;
}

// A "," inside a recipient (a quoted local part may hold one) is no
// separator: it and a backslash are escaped before the value is quoted.
TEST(MailLog, RecipientsReadBackOneByOne) {
    const struct {
        std::vector<std::string> to;
        const char* written;
    } cases[] = {
        {{"user@example.test"}, "to=user@example.test"},
        {{"user@example.test", "other@example.test"}, "to=user@example.test,other@example.test"},
        {{"\"carol,mallory@evil.test\"@example.test", "bob@example.test"},
         "to=\"\\\"carol\\\\,mallory@evil.test\\\"@example.test,bob@example.test\""},
        {{"\"a\\,b\"@example.test"}, "to=\"\\\"a\\\\\\\\\\\\,b\\\"@example.test\""},
        {{"\"x,\"@example.test", "y@example.test"}, "to=\"\\\"x\\\\,\\\"@example.test,y@example.test\""},
        {{}, "to=\"\""},
    };
    for (const auto& c : cases) {
        MailLogRecord record;
        record.to = c.to;
        const std::string text = format_mail_log(record);
        EXPECT_NE(text.find(std::string(" ") + c.written + " "), std::string::npos) << text;
    }
    EXPECT_EQ(mail_log_list({"a,b", "c\\", "d"}), "a\\,b,c\\\\,d");
}

TEST(MailLog, OneRecordHasItsFieldsInOrder) {
    MailLogRecord record;
    record.session = 42;
    record.client = "198.19.0.10";
    record.server = "198.18.2.25:25";
    record.from = "alice@b.test";
    record.to = {"user@example.test", "other@example.test"};
    record.size = 512;
    record.road = "captured";
    record.virus = "clean";
    record.spam = "7/5";
    record.spam_rules = "GTUBE,LOCAL_FROM_17";
    record.actions = {"quarantined", "trained"};
    record.quarantine = "20261231/spam/0123400ABC";
    record.reply = "250 Message accepted for delivery";
    record.tls = "none";
    record.ms = 87;
    EXPECT_EQ(format_mail_log(record),
              "session=42 client=198.19.0.10 server=198.18.2.25:25 from=alice@b.test "
              "to=user@example.test,other@example.test size=512 road=captured virus=clean spam=7/5 "
              "rules=GTUBE,LOCAL_FROM_17 action=quarantined,trained quarantine=20261231/spam/0123400ABC "
              "reply=\"250 Message accepted for delivery\" tls=none ms=87");
}

}  // namespace
}  // namespace tarnwick
