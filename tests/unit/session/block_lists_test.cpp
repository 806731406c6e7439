/*
 * Follows a block list lookup from its settings to its traces, one stage per test. Settings text
 * becomes zones with weights and codes, a client address becomes the reversed name to ask for, and
 * the reply's bytes become a kind, addresses and a TTL. The answer is then judged against the
 * list's codes, the word is cached for a limited time, and listings end up in a header line for
 * spamd and in the mail log. The Reply class builds DNS messages in memory, and times are passed
 * in as numbers, so the tests need neither a network nor a clock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/timeouts.hpp"
#include "events/mail_log.hpp"
#include "net/block_list_query.hpp"
#include "scan/spamd_client.hpp"
#include "session/block_list_cache.hpp"
#include "session/block_list_check.hpp"
#include "session/block_list_setting.hpp"

namespace tarnwick {
namespace {

std::uint32_t address(const char* dotted) {
    in_addr value{};
    inet_pton(AF_INET, dotted, &value);
    return ntohl(value.s_addr);
}

TEST(BlockListNames, AnAddressReadsBackwardsAsTheListsHoldIt) {
    const struct {
        const char* address;
        const char* name;
    } cases[] = {
        {"192.0.2.1", "1.2.0.192"},
        {"127.0.0.2", "2.0.0.127"},
        {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2"},
        {"fd00:19::10", "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.9.1.0.0.0.0.d.f"},
        {"::ffff:192.0.2.1", "1.2.0.192"},
        {"::192.0.2.1", "1.0.2.0.0.0.0.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
        {"192.0.2", ""},
        {"example.org", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reversed_address_name(c.address), c.name) << c.address;
}

BlockListSettings read(const std::string& text, std::vector<std::string>& problems) {
    return read_block_list_settings(text, "/etc/tarnwick/dnsbl", problems);
}

// A weight may be 0 to 1000, but a threshold of 0 is refused. Spaces, tabs and a carriage return
// around the words do no harm.
TEST(BlockListSetting, EachGoodLineIsTakenAndEachWrongOneSaidAndLeftOut) {
    const struct {
        const char* line;
        bool taken;
    } cases[] = {
        {"zen.example.org 3 127.0.0.2-127.0.0.11", true},
        {"ZEN.Example.ORG. 3", true},
        {"bl.example.net 0", true},
        {"bl.example.net 1000 127.0.0.2,127.0.0.4-127.0.0.7", true},
        {"\tbl.example.net  2\r", true},
        {"example 3", false},                      // one label
        {"bl..example.net 3", false},
        {"-bl.example.net 3", false},
        {"bl.exa mple.net 3", false},              // three words, the third no codes
        {"bl.example.net", false},                 // no weight
        {"bl.example.net -1", false},
        {"bl.example.net 1001", false},
        {"bl.example.net 3x", false},
        {"bl.example.net 3 10.0.0.2", false},      // outside 127.0.0.0/8
        {"bl.example.net 3 127.0.0.5-127.0.0.2", false},
        {"bl.example.net 3 127.0.0.2,", false},
        {"bl.example.net 3 127.2", false},         // no dotted quad
        {"bl.example.net 3 127.0.0.2 more", false},
        {"threshold 0", false},
        {"threshold", false},
        {"threshold 1001", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        const BlockListSettings settings = read(std::string(c.line) + "\n", problems);
        EXPECT_EQ(settings.lists.size(), c.taken ? 1u : 0u) << c.line;
        // Every refused line has to leave exactly one message, so no line is dropped silently.
        EXPECT_EQ(problems.size(), c.taken ? 0u : 1u) << c.line;
    }
    std::vector<std::string> problems;
    const BlockListSettings settings =
        read("# lists\n\nZen.Example.Org. 3 127.0.0.2-127.0.0.11\nzen.example.org 1\nthreshold 4\nthreshold 5\n",
             problems);
    ASSERT_EQ(settings.lists.size(), 1u);
    EXPECT_EQ(settings.lists[0].zone, "zen.example.org");
    EXPECT_EQ(settings.lists[0].weight, 3);
    ASSERT_EQ(settings.lists[0].codes.size(), 1u);
    EXPECT_EQ(settings.lists[0].codes[0].first, address("127.0.0.2"));
    EXPECT_EQ(settings.lists[0].codes[0].last, address("127.0.0.11"));
    EXPECT_EQ(settings.threshold, 4);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "/etc/tarnwick/dnsbl line 4 \"zen.example.org 1\" names a zone named before: not used");
}

TEST(BlockListSetting, NoThresholdOnlyReportsAndTheListsStopAtTheirBound) {
    std::string text;
    // The <= writes one list more than the bound; that last one is left out and makes the single
    // problem.
    for (std::size_t list = 0; list <= limits::block_lists; ++list) text += "l" + std::to_string(list) + ".example.org 1\n";
    std::vector<std::string> problems;
    const BlockListSettings settings = read(text, problems);
    EXPECT_EQ(settings.lists.size(), limits::block_lists);
    EXPECT_FALSE(settings.threshold);
    EXPECT_EQ(problems.size(), 1u);
}

TEST(BlockListAnswer, OnlyAnswersAmongTheCodesAreListings) {
    const BlockList with_codes{"zen.example.org", 3, {{address("127.0.0.2"), address("127.0.0.11")}}};
    const BlockList any_code{"bl.example.net", 1, {}};
    using Kind = BlockListReplyKind;
    using Result = BlockListResult;
    const struct {
        Kind kind;
        std::vector<const char*> answers;
        Result with_codes;
        Result any_code;
    } cases[] = {
        {Kind::no_such_name, {}, Result::clean, Result::clean},
        {Kind::timed_out, {}, Result::timeout, Result::timeout},
        {Kind::failed, {}, Result::error, Result::error},
        {Kind::addresses, {"127.0.0.2"}, Result::listed, Result::listed},
        {Kind::addresses, {"127.0.0.11", "127.0.0.4"}, Result::listed, Result::listed},
        {Kind::addresses, {"127.0.0.12"}, Result::error, Result::listed},
        {Kind::addresses, {"127.0.0.1"}, Result::error, Result::listed},
        {Kind::addresses, {"127.255.255.254"}, Result::error, Result::error},  // a refused query
        {Kind::addresses, {"127.255.255.252"}, Result::error, Result::error},
        {Kind::addresses, {"127.0.0.2", "127.255.255.254"}, Result::error, Result::error},
        {Kind::addresses, {"127.0.0.2", "10.0.0.2"}, Result::error, Result::error},
        {Kind::addresses, {"192.0.2.1"}, Result::error, Result::error},  // a wildcard of a lapsed zone
        {Kind::addresses, {}, Result::error, Result::error},
    };
    for (const auto& c : cases) {
        BlockListReply reply;
        reply.kind = c.kind;
        for (const char* answer : c.answers) reply.addresses.push_back(address(answer));
        const std::string shown = c.answers.empty() ? "none" : c.answers.front();
        EXPECT_EQ(judge_block_list_answer(with_codes, reply), c.with_codes) << shown;
        EXPECT_EQ(judge_block_list_answer(any_code, reply), c.any_code) << shown;
    }
}

// A reply to the A question about name, put together by hand.
class Reply {
public:
    // Writes the twelve-byte header and the question; the record counts start at zero and grow
    // with a() and soa(). The rcode shares its byte with a flag and must stay below 16. Call a()
    // before soa(), since answers come before the authority section in a DNS message.
    Reply(const std::string& name, unsigned rcode) : name_(name) {
        bytes_ = {0x12, 0x34, 0x81, static_cast<unsigned char>(0x80 | rcode), 0, 1, 0, 0, 0, 0, 0, 0};
        put_name(name);
        u16(1);
        u16(1);
    }
    Reply& a(const char* dotted, unsigned ttl) {
        put_name(name_);
        u16(1);
        u16(1);
        u32(ttl);
        u16(4);
        const std::uint32_t value = address(dotted);
        u32(value);
        // The low byte of the answer count; without this step a reader would not expect the record
        // just added.
        ++bytes_[7];
        return *this;
    }
    Reply& soa(unsigned ttl, unsigned minimum) {
        put_name("example.org");
        u16(6);
        u16(1);
        u32(ttl);
        // The length of the record data is known only after its names are written, so two bytes
        // are held free and filled in later. Here the names take 16 and 24 bytes and the numbers
        // 20, which makes 60. An index is kept because the vector may move as it grows.
        const std::size_t length_at = bytes_.size();
        u16(0);
        put_name("ns.example.org");
        put_name("hostmaster.example.org");
        for (unsigned number : {1u, 2u, 3u, 4u, minimum}) u32(number);
        const std::size_t length = bytes_.size() - length_at - 2;
        bytes_[length_at] = static_cast<unsigned char>(length >> 8);
        bytes_[length_at + 1] = static_cast<unsigned char>(length);
        ++bytes_[9];
        return *this;
    }
    BlockListReply read() const { return read_block_list_reply(bytes_.data(), bytes_.size(), name_); }

private:
    // Writes each label after its length and ends with a zero byte: zen.example.org becomes 3 zen
    // 7 example 3 org 0. An empty label inside the name would write that zero too early. Names are
    // written in full, without compression.
    void put_name(const std::string& name) {
        std::size_t start = 0;
        while (start < name.size()) {
            std::size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            bytes_.push_back(static_cast<unsigned char>(dot - start));
            bytes_.insert(bytes_.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        bytes_.push_back(0);
    }
    // High byte first, as DNS orders its numbers.
    void u16(unsigned value) {
        bytes_.push_back(static_cast<unsigned char>(value >> 8));
        bytes_.push_back(static_cast<unsigned char>(value));
    }
    void u32(std::uint32_t value) {
        u16(value >> 16);
        u16(value & 0xffff);
    }
    std::string name_;
    std::vector<unsigned char> bytes_;
};

// The lowest TTL of the answers counts, 300 out of 900 and 300. For a missing name it is the lower
// of the SOA's own TTL and its minimum, 120 out of 600 and 120, and -1 without an SOA. A success
// code with no answers also means that there is no such name.
TEST(BlockListReplyReading, AddressesWithTheirLeastTtlAndNoSuchNameWithTheZonesNegativeTtl) {
    const std::string name = "2.0.0.127.zen.example.org";
    const BlockListReply listed = Reply(name, 0).a("127.0.0.2", 900).a("127.0.0.4", 300).read();
    EXPECT_EQ(listed.kind, BlockListReplyKind::addresses);
    EXPECT_EQ(listed.addresses, (std::vector<std::uint32_t>{address("127.0.0.2"), address("127.0.0.4")}));
    EXPECT_EQ(listed.ttl, 300);
    const BlockListReply absent = Reply(name, 3).soa(600, 120).read();
    EXPECT_EQ(absent.kind, BlockListReplyKind::no_such_name);
    EXPECT_EQ(absent.ttl, 120);
    EXPECT_EQ(Reply(name, 3).read().ttl, -1);
    EXPECT_EQ(Reply(name, 0).read().kind, BlockListReplyKind::no_such_name);
    EXPECT_EQ(Reply(name, 2).read().kind, BlockListReplyKind::failed);  // SERVFAIL
    EXPECT_EQ(Reply(name, 5).read().kind, BlockListReplyKind::failed);  // REFUSED
    const unsigned char cut[] = {0x12, 0x34, 0x81};
    EXPECT_EQ(read_block_list_reply(cut, sizeof cut, name).kind, BlockListReplyKind::failed);
}

// A word kept at now for 60 seconds is still there at now + 59 and gone at now + 60. A TTL of 0
// keeps nothing, and the fixed secret makes each run the same.
TEST(BlockListCacheTable, AWordIsKeptForItsTtlAtMostTheCap) {
    BlockListCache cache(HashSecret{1, 2});
    const std::time_t now = 1'000'000;
    EXPECT_FALSE(cache.find("zen.example.org", "192.0.2.1", now));
    cache.keep("zen.example.org", "192.0.2.1", true, 60, now);
    cache.keep("bl.example.net", "192.0.2.1", false, 10 * timeouts::block_list_keep_max_seconds, now);
    cache.keep("zero.example.net", "192.0.2.1", true, 0, now);
    EXPECT_EQ(cache.find("zen.example.org", "192.0.2.1", now + 59), true);
    EXPECT_FALSE(cache.find("zen.example.org", "192.0.2.1", now + 60));
    EXPECT_FALSE(cache.find("zen.example.org", "192.0.2.2", now));
    // Comparing with false asks for a kept "not listed"; the EXPECT_FALSE on the next line asks
    // for no word at all.
    EXPECT_EQ(cache.find("bl.example.net", "192.0.2.1", now + timeouts::block_list_keep_max_seconds - 1), false);
    EXPECT_FALSE(cache.find("bl.example.net", "192.0.2.1", now + timeouts::block_list_keep_max_seconds));
    EXPECT_FALSE(cache.find("zero.example.net", "192.0.2.1", now));
    // Far more addresses than places: the table stays its size and the newest word is there.
    for (int client = 0; client < 100000; ++client)
        cache.keep("zen.example.org",
                   "10." + std::to_string(client >> 16) + "." + std::to_string((client >> 8) & 0xff) + "." +
                       std::to_string(client & 0xff),
                   true, 60, now);
    // The last client is 99999 = 1 * 65536 + 134 * 256 + 159, hence 10.1.134.159.
    EXPECT_EQ(cache.find("zen.example.org", "10.1.134.159", now), true);  // the last of them
}

// Each list has its own time, so list 1 may trace while list 0 has to wait. A refused call does
// not start the wait anew: list 0 may trace again exactly one period after its first trace. An
// index at the bound gets false.
TEST(BlockListCacheTable, ErrorsOfAListAreTracedOnceInTheirTime) {
    BlockListCache cache(HashSecret{1, 2});
    const std::time_t now = 1'000'000;
    EXPECT_TRUE(cache.take_error_trace(0, now));
    EXPECT_FALSE(cache.take_error_trace(0, now + timeouts::block_list_error_trace_seconds - 1));
    EXPECT_TRUE(cache.take_error_trace(1, now));
    EXPECT_TRUE(cache.take_error_trace(0, now + timeouts::block_list_error_trace_seconds));
    EXPECT_FALSE(cache.take_error_trace(limits::block_lists, now));
}

// Without listings both forms are empty, so a mail that no list names gets no header line.
TEST(BlockListListings, SpamdGetsAFoldedLineAndTheMailLogAListThatReadsBack) {
    SessionPolicy record;
    EXPECT_EQ(spamd_block_list_line(record), "");
    EXPECT_TRUE(block_list_log_items(record.block_listings).empty());
    record.block_listings = {{"zen.example.org", 3}, {"bl.example.net", 1}};
    EXPECT_EQ(spamd_block_list_line(record), "X-Tarnwick-DNSBL: zen.example.org (3), bl.example.net (1), sum 4\n");
    EXPECT_EQ(block_list_log_items(record.block_listings),
              (std::vector<std::string>{"zen.example.org:3", "bl.example.net:1", "sum:4"}));
    MailLogRecord entry;
    entry.dmarc = "pass";
    entry.spf = "pass";
    entry.dkim = {"none"};
    entry.dnsbl = block_list_log_items(record.block_listings);
    const std::string text = format_mail_log(entry);
    EXPECT_NE(text.find(" dmarc=pass dnsbl=zen.example.org:3,bl.example.net:1,sum:4 action="), std::string::npos) << text;
    record.block_listings.clear();
    for (int list = 0; list < 16; ++list)
        record.block_listings.push_back({"list" + std::to_string(list) + ".a-rather-long-zone-name.example.org", 1});
    const std::string line = spamd_block_list_line(record);
    std::size_t start = 0;
    // Walks the folded header line by line, with end on each line break, which the length does not
    // count. Lines after the first must begin with a tab, or they would read as new headers.
    for (std::size_t end = line.find('\n'); end != std::string::npos; start = end + 1, end = line.find('\n', start)) {
        EXPECT_LE(end - start, limits::folded_header_line);
        if (start > 0) {
            EXPECT_EQ(line[start], '\t');
        }
    }
    // Holds only if the text ends with a line break and nothing follows it.
    EXPECT_EQ(start, line.size());
    EXPECT_NE(line.find("sum 16\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
