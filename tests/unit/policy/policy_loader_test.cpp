/*
 * Each test writes small policy files into a temporary directory, has load_policy_from read that
 * directory into a new SessionPolicy, and compares the fields with what the text should give. The
 * files are made of positional words and lines, so a test shows which position feeds which field
 * and what an absent, empty or malformed part leaves behind. Files stay in the directory for the
 * rest of a test, so a later load sees the earlier ones too unless they are rewritten or removed.
 * The last test goes on from a loaded record to reset_for_mail.
 */
#include "policy/policy_loader.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class PolicyDir : public testing::TempDirTest {
protected:
    // Starts from a new record on every call, so a value from an earlier load cannot hide a field
    // the loader failed to set.
    SessionPolicy load() {
        SessionPolicy record;
        load_policy_from(dir.c_str(), record);
        return record;
    }
};

// The sizes are in bytes: 20480 is 20 KiB and 131072 is 128 KiB, and the mail limit equals the
// larger of the two. The store name and date are filled even when there is no file at all.
TEST_F(PolicyDir, NoFilesGiveTheDefaults) {
    const SessionPolicy r = load();
    EXPECT_EQ(r.virus_check, 1u);
    EXPECT_EQ(r.virus_scan, 1u);
    EXPECT_EQ(r.virus_actions, 1u);
    EXPECT_EQ(r.virus_notify, 1u);
    EXPECT_EQ(r.virus_tag, "---virus---");
    EXPECT_EQ(r.spam_check, 1u);
    EXPECT_EQ(r.spam_threshold, 5);
    EXPECT_EQ(r.spam_actions, 1u);
    EXPECT_EQ(r.spam_tag, "---spam---");
    EXPECT_EQ(r.checksum_check, 1);
    EXPECT_EQ(r.bayes_check, 0u);
    EXPECT_EQ(r.spamd_check, 0u);
    EXPECT_EQ(r.sender_check, 0u);
    EXPECT_EQ(r.spam_scan_size, 20480u);
    EXPECT_EQ(r.virus_scan_size, 131072u);
    EXPECT_EQ(r.max_mail_size, 131072u);
    EXPECT_EQ(r.store_name.size(), 10u);
    EXPECT_EQ(r.store_date.size(), 8u);
}

TEST_F(PolicyDir, AntivirusLines) {
    // The actions are separate switches here: the words 1 0 1 after the x give 1 + 4 = 5. Line two
    // is the tag and line three the forward address, of which only the first word is kept.
    write("antivirus", "1 3 x 1 0 1 0 0\nReserved tag\n[VIRUS] found\n");
    SessionPolicy r = load();
    EXPECT_EQ(r.virus_check, 1u);
    EXPECT_EQ(r.virus_actions, 5u);
    EXPECT_EQ(r.virus_notify, 0u);
    EXPECT_EQ(r.virus_tag, "");
    EXPECT_EQ(r.virus_forward_to, "[VIRUS]");
    write("antivirus", "1 1\n\n");
    r = load();
    EXPECT_EQ(r.virus_actions, 0u);  // present line: missing words count as 0
    EXPECT_EQ(r.virus_notify, 0u);
    EXPECT_EQ(r.virus_tag, "---virus---");  // an empty line leaves the default
}

TEST_F(PolicyDir, AntispamLineOne) {
    // Word 3 is the threshold (7), word 4 holds the actions as one number (5), and word 11 is the
    // checksum switch, here 0 against a default of 1.
    write("antispam", "1 1 7 5 1 0 0 1 0 1 0\nadmin@x.test\n[SPAM]\n");
    SessionPolicy r = load();
    EXPECT_EQ(r.spam_check, 1u);
    EXPECT_EQ(r.spam_threshold, 7);
    EXPECT_EQ(r.spam_actions, 5u);
    EXPECT_EQ(r.score_tag, 1u);
    EXPECT_EQ(r.bayes_check, 1u);
    EXPECT_EQ(r.sender_check, 1u);
    EXPECT_EQ(r.checksum_check, 0);
    EXPECT_EQ(r.spamd_check, 0u);
    EXPECT_EQ(r.spam_forward_to, "admin@x.test");
    EXPECT_EQ(r.spam_tag, "[SPAM]");
    write("antispam", "0 1 5 1 0 0 0 0 0 0\n");
    r = load();
    EXPECT_EQ(r.spam_check, 0u);
    EXPECT_EQ(r.checksum_check, 1);  // no word 11 keeps the default
}

TEST_F(PolicyDir, SpamdWantedBySwitchOrListFiles) {
    write("antispam", "1 1 5 1 0 0 0 0 0 0 1\n");
    EXPECT_EQ(load().spamd_check, 0u);
    // An empty list file counts like none; a single byte in it is enough to want spamd, though
    // word 9 of antispam is still 0.
    write("whitelists", "");
    EXPECT_EQ(load().spamd_check, 0u);
    write("whitelists", "x");
    EXPECT_EQ(load().spamd_check, 1u);
    // With the list gone, only word 9, now 1, can turn spamd on.
    fs::remove(dir / "whitelists");
    write("antispam", "1 1 5 1 0 0 0 0 1 0 1\n");
    EXPECT_EQ(load().spamd_check, 1u);
}

TEST_F(PolicyDir, ScanSizes) {
    // Sizes are given in KiB: 50 × 1024 = 51200 and 300 × 1024 = 307200.
    write("scan_size", "50 [BIG] 1 300\n");
    SessionPolicy r = load();
    EXPECT_EQ(r.spam_scan_size, 51200u);
    EXPECT_EQ(r.virus_scan_size, 307200u);
    EXPECT_EQ(r.max_mail_size, 307200u);
    EXPECT_EQ(r.oversize_tag, "[BIG]");
    // A last word of 0 makes the virus size follow the spam size, not the 128 KiB default.
    write("scan_size", "50 [BIG] 0 0\n");
    r = load();
    EXPECT_EQ(r.virus_scan_size, 51200u);
    EXPECT_EQ(r.max_mail_size, 51200u);
    EXPECT_EQ(r.oversize_tag, "");
}

// Sizes are computed wide: 4194304 KiB is 4 GiB, one byte more than the
// fields hold, and must not wrap to 0 (every mail oversized at its first line).
TEST_F(PolicyDir, ScanSizesNeverWrap) {
    // The largest whole KiB count that fits is 4194303, giving 4294966272; anything above is held
    // at 4294967295. The 2^54 row would wrap even a 64-bit product to 0, so widening alone is not
    // enough to pass it.
    struct Case {
        const char* line;
        std::uint32_t spam, virus;
    } cases[] = {
        {"4194304 x 0 0\n", 4294967295u, 4294967295u},
        {"99999999999 x 0 0\n", 4294967295u, 4294967295u},
        {"18014398509481984 x 0 0\n", 4294967295u, 4294967295u},  // 2^54 KiB: 2^64 bytes
        {"20 x 0 4194303\n", 20480u, 4294966272u},
        {"-5 x 0 -1\n", 20480u, 131072u},  // no size: the defaults stand
    };
    for (const auto& c : cases) {
        write("scan_size", c.line);
        const SessionPolicy r = load();
        EXPECT_EQ(r.spam_scan_size, c.spam) << c.line;
        EXPECT_EQ(r.virus_scan_size, c.virus) << c.line;
        EXPECT_EQ(r.max_mail_size, std::max(c.spam, c.virus)) << c.line;
    }
}

// Only the word "Reserved" empties a tag; a longer word is a tag like any other.
TEST_F(PolicyDir, OnlyTheWordReservedEmptiesATag) {
    // A tab ends the word as a space does, so the note after it is ignored.
    write("antivirus", "1 1\nReservedX\nReserved\tnote\n");
    SessionPolicy r = load();
    EXPECT_EQ(r.virus_tag, "ReservedX");
    EXPECT_EQ(r.virus_forward_to, "");
}

// Builds a rule of 69 words: seven up to the address, 61 fillers for words 8 to 68, then the 1
// that is read as train. Changing the filler count would move that last word out of its place.
std::string spam_rule_line(const char* kind) {
    std::string line = std::string("17 FROM w3 w4 0 ") + kind + " boss@x.test";
    for (int word = 8; word <= 68; ++word) line += " w";
    return line + " 1\n";
}

// The two rules differ only in word 6: 3 gives action 2 and keeps the address, while 5 gives no
// action and drops the address although the line has one. The name joins words 2 and 1.
TEST_F(PolicyDir, SpamRules) {
    write("spam_rule", spam_rule_line("3") + spam_rule_line("5"));
    write("antispam", "1 1 5 1 0 0 0 0 0 0 1\n");
    const SessionPolicy r = load();
    ASSERT_EQ(r.spam_rules.size(), 2u);
    EXPECT_EQ(r.spam_rules[0].name, "LOCAL_FROM_17");
    EXPECT_EQ(r.spam_rules[0].spam, 1u);
    EXPECT_EQ(r.spam_rules[0].actions, 2u);
    EXPECT_EQ(r.spam_rules[0].forward_to, "boss@x.test");
    EXPECT_EQ(r.spam_rules[0].train, 1u);
    EXPECT_EQ(r.spam_rules[1].actions, 0u);
    EXPECT_EQ(r.spam_rules[1].forward_to, "");
    EXPECT_EQ(r.spamd_check, 1u);  // a non-empty spam_rule file wants spamd, with antispam present
}

TEST_F(PolicyDir, RelayTablesKeepFileOrderAndSkipShortLines) {
    // The one-word line leaves no gap, so the third line becomes entry 1, with its capitals kept.
    write("smtp_relay_domain", "example.test 198.18.2.25\nbroken\nOther.Test 198.18.3.25\n");
    write("smtp_relay_ip", "10.1.0.0 255.255.0.0\n\n");
    const SessionPolicy r = load();
    ASSERT_EQ(r.relay_domains.size(), 2u);
    EXPECT_EQ(r.relay_domains[1].domain, "Other.Test");
    EXPECT_EQ(r.relay_domains[1].server, "198.18.3.25");
    ASSERT_EQ(r.relay_ips.size(), 1u);
    EXPECT_EQ(r.relay_ips[0].mask, "255.255.0.0");
}

// The line forms of smtp_relay_ip: every IPv4 line keeps its reading, IPv6
// networks come as ADDRESS/PREFIX, and a line of neither form is skipped
// (IPv6) or kept as written (IPv4).
TEST_F(PolicyDir, RelayIpLineForms) {
    // A prefix of -1 marks an entry that uses its mask; 0 cannot serve for that, since ::/0 is a
    // valid network. For rows not kept, the last three values are never compared.
    const struct {
        const char* line;
        bool kept;
        const char* address;
        const char* mask;
        int prefix;
    } cases[] = {
        {"10.1.0.0 255.255.0.0", true, "10.1.0.0", "255.255.0.0", -1},
        {"10.1.0.0 /24", true, "10.1.0.0", "/24", -1},          // odd mask: as written, traced
        {"mail.test 255.255.255.0", true, "mail.test", "255.255.255.0", -1},
        {"10.1.0.0/24", false, "", "", -1},                     // one IPv4 word: skipped, traced
        {"2001:db8:1::/48", true, "2001:db8:1::", "", 48},
        {"fd00:19::10/128", true, "fd00:19::10", "", 128},
        {"::/0", true, "::", "", 0},
        {"2001:db8::/129", false, "", "", -1},
        {"2001:db8:: ffff::", false, "", "", -1},
        {"2001:db8::", false, "", "", -1},
        {"2001:zz8::/48", false, "", "", -1},
    };
    for (const auto& c : cases) {
        write("smtp_relay_ip", std::string(c.line) + "\n");
        const SessionPolicy r = load();
        ASSERT_EQ(r.relay_ips.size(), c.kept ? 1u : 0u) << c.line;
        if (!c.kept) continue;
        EXPECT_EQ(r.relay_ips[0].address, c.address) << c.line;
        EXPECT_EQ(r.relay_ips[0].mask, c.mask) << c.line;
        EXPECT_EQ(r.relay_ips[0].prefix, c.prefix) << c.line;
    }
}

TEST_F(PolicyDir, ResetForMailKeepsConnectionFacts) {
    write("antispam", "1 1 9 1 0 0 0 0 0 0 1\n");
    SessionPolicy r = load();
    r.relay_ok = 1;
    r.client_ip = "198.19.0.10";
    r.server_ip = "198.18.1.25";
    r.helo_name = "client.test";
    r.mail_from = "a@b.test";
    r.recipients = {"x@y.test"};
    r.is_spam = 1;
    r.ehlo_used = 1;
    r.domain_rcpt_ok = 1;
    const std::string first_name = r.store_name;
    // Puts at least two milliseconds between the making of the two store names, which must differ
    // below.
    usleep(2000);
    reset_for_mail(r);
    EXPECT_EQ(r.relay_ok, 1u);
    EXPECT_EQ(r.client_ip, "198.19.0.10");
    EXPECT_EQ(r.server_ip, "198.18.1.25");
    EXPECT_EQ(r.helo_name, "client.test");
    EXPECT_FALSE(r.mail_from);
    EXPECT_TRUE(r.recipients.empty());
    EXPECT_EQ(r.is_spam, 0u);
    EXPECT_EQ(r.ehlo_used, 1u);  // a session moved after MAIL greets its new server as the client did
    EXPECT_EQ(r.domain_rcpt_ok, 0u);
    // The threshold stays at the 9 read from the file instead of returning to the default 5: the
    // reset clears the mail's own state, not the loaded policy.
    EXPECT_EQ(r.spam_threshold, 9);
    EXPECT_NE(r.store_name, first_name);
}

}  // namespace
}  // namespace tarnwick
