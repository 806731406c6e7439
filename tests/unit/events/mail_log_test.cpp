/*
 * Checks the one-line mail record that format_mail_log writes, and the quoting and list escaping
 * beneath it. The first tests pin mail_log_value and the recipient list to exact text, then a
 * filled record to its whole line. fields_of and keys_of turn a line back into ordered pairs and
 * names, so the sender check results can be compared with what was put in. Escaping has two
 * layers, first the list's own and then the value's, and the expected strings depend on that
 * order.
 */
#include "events/mail_log.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

// The record read back as an operator's script reads it: key=value fields
// at single blanks, a quoted value with its escapes taken off.
std::vector<std::pair<std::string, std::string>> fields_of(const std::string& text) {
    // Pairs come back in the order written, and a repeated key stays in twice. The walk ends where
    // no further = is found, so a tail without one is dropped.
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t equals = text.find('=', at);
        if (equals == std::string::npos) break;
        std::string key = text.substr(at, equals - at), value;
        at = equals + 1;
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                // A hex escape takes four characters. In line\x0A the backslash is at index 4 and
                // the digits at 6 and 7; adding 3 puts at on the last digit, and the loop's own
                // step moves past it.
                if (text[at] == '\\' && text[at + 1] == 'x') {
                    value += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
                    at += 3;
                } else {
                    // Any other escape stands for the character after the backslash, so an escaped
                    // quote is added here and does not reach the loop condition that ends the
                    // value.
                    if (text[at] == '\\') ++at;
                    value += text[at];
                }
            }
            ++at;
        } else {
            const std::size_t blank = text.find(' ', at);
            value = text.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
            at += value.size();
        }
        fields.emplace_back(std::move(key), std::move(value));
        // A failed expectation does not stop the function, so the separator is skipped either way
        // and the walk goes on to the next key.
        if (at < text.size()) {
            EXPECT_EQ(text[at], ' ') << text;
            ++at;
        }
    }
    return fields;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields) keys.push_back(key);
    return keys;
}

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
    // The fourth case shows both layers: the list step turns the one backslash and the comma into
    // three backslashes and a comma, then quoting doubles the three to six.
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
    // spf, dkim and dmarc are not set here, so their keys are missing from the line. The reply is
    // the one value in quotes, because it contains blanks.
    EXPECT_EQ(format_mail_log(record),
              "session=42 client=198.19.0.10 server=198.18.2.25:25 from=alice@b.test "
              "to=user@example.test,other@example.test size=512 road=captured virus=clean spam=7/5 "
              "rules=GTUBE,LOCAL_FROM_17 action=quarantined,trained quarantine=20261231/spam/0123400ABC "
              "reply=\"250 Message accepted for delivery\" tls=none ms=87");
}

// The sender checks' fields stand beside the scan results, before the
// action, and read back as written; a mail not checked has none of them.
TEST(MailLog, TheSenderChecksReadBackBeforeTheAction) {
    const struct {
        const char* spf;
        std::vector<std::string> dkim;
        const char* dmarc;
        const char* written;
    } cases[] = {
        {"pass", {"none"}, "none", "spf=pass dkim=none dmarc=none"},
        {"softfail", {"pass", "fail", "permerror"}, "pass", "spf=softfail dkim=pass,fail,permerror dmarc=pass"},
        {"temperror", {"temperror"}, "temperror", "spf=temperror dkim=temperror dmarc=temperror"},
    };
    for (const auto& c : cases) {
        MailLogRecord record;
        record.road = "captured";
        record.spam = "3/5";
        record.spam_rules = "BAYES_50";
        record.spf = c.spf;
        record.dkim = c.dkim;
        record.dmarc = c.dmarc;
        record.actions = {"delivered"};
        record.reply = "250 Message accepted for delivery";
        const std::string text = format_mail_log(record);
        EXPECT_NE(text.find(std::string(" rules=BAYES_50 ") + c.written + " action=delivered "), std::string::npos)
            << text;
        std::map<std::string, std::string> fields;
        for (auto& [key, value] : fields_of(text)) fields[key] = value;
        EXPECT_EQ(fields["spf"], c.spf);
        // n commas part n+1 results, hence the one empty entry to start with. A plain split is
        // enough because the result names used here hold no comma or backslash.
        std::vector<std::string> signatures(1);
        for (const char ch : fields["dkim"]) {
            if (ch == ',') signatures.emplace_back();
            else signatures.back() += ch;
        }
        EXPECT_EQ(signatures, c.dkim);
        EXPECT_EQ(fields["dmarc"], c.dmarc);
        EXPECT_EQ(fields["reply"], record.reply);
    }
    // A default record still writes thirteen keys, while rules, spf, dkim, dmarc and quarantine
    // stay out.
    MailLogRecord unchecked;
    EXPECT_EQ(keys_of(fields_of(format_mail_log(unchecked))),
              (std::vector<std::string>{"session", "client", "server", "from", "to", "size", "road", "virus",
                                        "spam", "action", "reply", "tls", "ms"}));
}

}  // namespace
}  // namespace tarnwick
