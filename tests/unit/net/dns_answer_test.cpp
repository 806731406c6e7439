/*
 * Feeds hand-built DNS replies to dns_get_answer and checks the status, the record list, the alias
 * and the warnings. ReplyBytes gathers the bytes through chained calls, and reply() then copies
 * them into the DnsReply that the parser reads. Where the text of a warning matters, the parser
 * runs in a child process, whose exit status carries the verdict and whose error output is
 * compared. The last tests need no reply bytes: they cover the text helpers and a lookup that is
 * refused for its name.
 */
#include "net/dns.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../fixtures/child_run.hpp"
#include "net/mx_walk.hpp"

namespace tarnwick {
namespace {

// DNS reply bytes put together by hand: a header, one question, answers.
class ReplyBytes {
public:
    // The header has id 0x1234, flags 0x8180 (a response without error, recursion desired and
    // available), one question and no answers yet. The question's name, type and class 1
    // (Internet) follow. Byte 7, the low byte of the answer count, is the one the other methods
    // change.
    explicit ReplyBytes(const std::string& query, unsigned type = dns_type_mx) {
        bytes_ = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
        name(query);
        u16(type);
        u16(1);
    }
    // An answer record; data as given, with its length.
    ReplyBytes& answer(const std::string& owner, unsigned type, const std::vector<unsigned char>& data, unsigned rr_class = 1) {
        name(owner);
        u16(type);
        u16(rr_class);
        // The time to live, 0x0e10, is 3600 seconds. It sits between the class and the data
        // length.
        bytes_.insert(bytes_.end(), {0, 0, 0x0e, 0x10});
        u16(static_cast<unsigned>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        ++answers_;
        // Only the low byte of the count is kept, so it wraps above 255: after 300 answers it
        // reads 44.
        bytes_[7] = static_cast<unsigned char>(answers_);
        return *this;
    }
    ReplyBytes& mx(const std::string& owner, unsigned pref, const std::string& exchanger) {
        // MX data starts with the preference as two bytes, high byte first, and the exchanger's
        // name follows.
        std::vector<unsigned char> data{static_cast<unsigned char>(pref >> 8), static_cast<unsigned char>(pref)};
        const auto encoded = encode(exchanger);
        data.insert(data.end(), encoded.begin(), encoded.end());
        return answer(owner, dns_type_mx, data);
    }
    ReplyBytes& cname(const std::string& owner, const std::string& target) { return answer(owner, dns_type_cname, encode(target)); }
    // Makes the header promise a number of answers that need not match the bytes. Call it last,
    // because a later answer() writes its own count over it.
    ReplyBytes& claim_answers(unsigned count) {
        bytes_[7] = static_cast<unsigned char>(count);
        return *this;
    }
    // Appends bytes without counting them as an answer, so a hand-made record also needs
    // claim_answers() to be announced in the header.
    ReplyBytes& raw(const std::vector<unsigned char>& more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    DnsReply reply() const {
        DnsReply r{};
        const std::size_t size = std::min(bytes_.size(), sizeof r.buf);  // a longer reply is cut, as the resolver layer does
        std::memcpy(r.buf, bytes_.data(), size);
        r.end = r.buf + size;
        // The question starts right after the 12 header bytes.
        r.query_start = r.buf + 12;
        r.answer_start = nullptr;
        r.query_count = 1;
        // The count comes from the header byte, so what claim_answers() wrote also reaches the
        // parser through this field.
        r.answer_count = bytes_[7];
        return r;
    }
    // Writes a name in DNS form, a length byte before each label and a zero at the end, without
    // compression: "mx.test" becomes 2 m x 4 t e s t 0. An empty name gives the zero alone. Labels
    // must stay within 63 bytes, because DNS gives larger length bytes another meaning.
    static std::vector<unsigned char> encode(const std::string& dotted) {
        std::vector<unsigned char> out;
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            out.push_back(static_cast<unsigned char>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
            // After the last label this steps past the end and stops the loop, so a trailing dot
            // adds no empty label.
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    }

private:
    void name(const std::string& dotted) {
        const auto encoded = encode(dotted);
        bytes_.insert(bytes_.end(), encoded.begin(), encoded.end());
    }
    void u16(unsigned value) {
        bytes_.push_back(static_cast<unsigned char>(value >> 8));
        bytes_.push_back(static_cast<unsigned char>(value));
    }
    std::vector<unsigned char> bytes_;
    unsigned answers_ = 0;
};

// Reads the data of each record as a C string, so it suits lists of records whose data is a name,
// such as MX, and not address records.
std::vector<std::string> names_of(DnsRecord* list) {
    std::vector<std::string> names;
    for (; list; list = list->next) names.emplace_back(reinterpret_cast<const char*>(list->data));
    return names;
}

TEST(DnsAnswer, MxRecordsSortedByPreference) {
    DnsReply reply = ReplyBytes("example.test")
                         .mx("example.test", 20, "mx2.example.test")
                         .mx("example.test", 10, "mx1.example.test")
                         .mx("example.test", 30, "mx3.example.test")
                         .reply();
    DnsRecord* list = nullptr;
    vstring* fqdn = vstring_alloc(16);
    ASSERT_EQ(dns_get_answer(&reply, dns_type_mx, &list, fqdn, nullptr, 0), DNS_RES_OK);
    EXPECT_STREQ(vstring_str(fqdn), "example.test");
    // Sorting may put another record at the head, so the returned pointer has to replace the old
    // one, also for the release below.
    list = dns_sort_records(list, mx_preference_order);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"mx1.example.test", "mx2.example.test", "mx3.example.test"}));
    EXPECT_EQ(list->pref, 10);
    dns_free_records(list);
    vstring_free(fqdn);
}

TEST(DnsAnswer, AnAliasAloneIsAnAlias) {
    DnsReply reply = ReplyBytes("alias.test").cname("alias.test", "target.test").reply();
    char alias[DNS_NAME_LEN] = "";
    DnsRecord* list = nullptr;
    // The question was for MX and the reply holds only a CNAME: the target goes into the caller's
    // buffer and the list stays null.
    EXPECT_EQ(dns_get_answer(&reply, dns_type_mx, &list, nullptr, alias, sizeof alias), DNS_RES_ALIAS);
    EXPECT_STREQ(alias, "target.test");
    EXPECT_EQ(list, nullptr);
}

TEST(DnsAnswer, OtherTypesAlonePassOverToNotFound) {
    DnsReply reply = ReplyBytes("a.test").answer("a.test", dns_type_a, {198, 18, 1, 25}).reply();
    DnsRecord* list = nullptr;
    EXPECT_EQ(dns_get_answer(&reply, dns_type_mx, &list, nullptr, nullptr, 0), DNS_RES_NOTFOUND);
}

// An AAAA answer gives the sixteen address bytes; one of another length is
// dropped like an A record of a wrong length.
TEST(DnsAnswer, AaaaRecordsCarrySixteenBytes) {
    // In groups of two bytes this is fd00:0018:0:0:0:0:0003:0025, which inet_ntop shortens to
    // fd00:18::3:25.
    const std::vector<unsigned char> address{0xfd, 0, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x25};
    DnsReply reply = ReplyBytes("mx.test", dns_type_aaaa).answer("mx.test", dns_type_aaaa, address).reply();
    DnsRecord* list = nullptr;
    ASSERT_EQ(dns_get_answer(&reply, dns_type_aaaa, &list, nullptr, nullptr, 0), DNS_RES_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, dns_type_aaaa);
    ASSERT_EQ(list->data_len, 16u);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, list->data, text, sizeof text), "fd00:18::3:25");
    dns_free_records(list);
    DnsReply short_one = ReplyBytes("mx.test", dns_type_aaaa).answer("mx.test", dns_type_aaaa, {1, 2, 3, 4}).reply();
    // The child keeps the warning apart from the test's own output. It leaves through _exit, so
    // the exit handlers inherited from the test program do not run a second time.
    const auto run = testing::run_in_child([&] {
        DnsRecord* none = nullptr;
        if (dns_get_answer(&short_one, dns_type_aaaa, &none, nullptr, nullptr, 0) != DNS_RES_TEMPFAIL || none) _exit(1);
    });
    EXPECT_TRUE(run.exited_with(0));
    EXPECT_NE(run.error_output.find("bad address length: 4"), std::string::npos) << run.error_output;
}

// Malformed replies: the partial list is released and the answer is a temporary failure.
struct MalformedCase {
    const char* name;
    ReplyBytes bytes;
    const char* warning;  // what the diagnostics say, or ""
};

class MalformedReplies : public ::testing::TestWithParam<MalformedCase> {};

// The question is put for A records whatever the case holds, which is why the cases build their
// query with type 1.
TEST_P(MalformedReplies, TemporaryFailureAndNoList) {
    const MalformedCase& c = GetParam();
    const auto run = testing::run_in_child([&c] {
        DnsReply reply = c.bytes.reply();
        DnsRecord* list = nullptr;
        const int status = dns_get_answer(&reply, dns_type_a, &list, nullptr, nullptr, 0);
        // Both conditions count: a failure status with a list still set would hand the caller
        // records from a reply that was refused.
        _exit(status == DNS_RES_TEMPFAIL && list == nullptr ? 0 : 1);
    });
    EXPECT_TRUE(run.exited_with(0));
    // The whole output is compared, so a case with an empty warning also demands silence.
    EXPECT_EQ(run.error_output, GetParam().warning);
}

// The raw cases rest on name pointers. 0xC0 0xFF points to offset 255, far beyond a reply of 26
// bytes. 0xC0 0x0C points to offset 12, the question's name, and that record then announces four
// data bytes but brings one. In second_record_of_another_class a good record comes before the bad
// one, so a partial list has to be dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedReplies,
    ::testing::Values(
        MalformedCase{"wrong_class", ReplyBytes("a.test", 1).answer("a.test", dns_type_a, {1, 2, 3, 4}, 3),
                      "unknown: warning: dns_get_fixed: bad class: 3\n"},
        MalformedCase{"bad_address_length", ReplyBytes("a.test", 1).answer("a.test", dns_type_a, {1, 2, 3, 4, 5}),
                      "unknown: warning: extract_answer: bad address length: 5\n"},
        MalformedCase{"second_record_of_another_class",
                      ReplyBytes("a.test", 1).answer("a.test", dns_type_a, {1, 2, 3, 4}).answer("a.test", dns_type_a, {1}, 2),
                      "unknown: warning: dns_get_fixed: bad class: 2\n"},
        MalformedCase{"name_does_not_expand", ReplyBytes("a.test", 1).raw({0xC0, 0xFF}).claim_answers(1), ""},
        MalformedCase{"record_past_the_end", ReplyBytes("a.test", 1).raw({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1}).claim_answers(1), ""},
        MalformedCase{"more_answers_than_present",
                      ReplyBytes("a.test", 1).answer("a.test", dns_type_a, {1, 2, 3, 4}).claim_answers(2), ""},
        MalformedCase{"malformed_owner_name",
                      ReplyBytes("a.test", 1).answer("bad_-.test", dns_type_a, {1, 2, 3, 4}),
                      "unknown: warning: valid_hostname: misplaced hyphen: bad_-.test\n"
                      "unknown: warning: malformed domain name in resource name of A record for a.test: bad_-.test\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// An address in place of the exchanger's name gives a warning but keeps the record, unlike the
// malformed owner name above, which fails the whole answer.
TEST(DnsAnswer, NumericExchangerIsAcceptedWithAWarning) {
    const auto run = testing::run_in_child([] {
        DnsReply reply = ReplyBytes("numeric.test").mx("numeric.test", 10, "198.18.3.25").reply();
        DnsRecord* list = nullptr;
        const int status = dns_get_answer(&reply, dns_type_mx, &list, nullptr, nullptr, 0);
        _exit(status == DNS_RES_OK && names_of(list) == std::vector<std::string>{"198.18.3.25"} ? 0 : 1);
    });
    EXPECT_TRUE(run.exited_with(0));
    EXPECT_EQ(run.error_output,
              "unknown: warning: numeric domain name in resource data of MX record for numeric.test: 198.18.3.25\n");
}

TEST(DnsAnswer, RecordsBeyondTheBufferMakeTheAnswerMalformed) {
    ReplyBytes bytes("big.test", 1);
    // Each answer takes 24 bytes: 10 for the name, 10 for the fixed fields and 4 for the address.
    // With 26 bytes of header and question, 169 whole records fit into 4096 bytes and the 170th is
    // cut.
    for (int i = 0; i < 300; ++i) bytes.answer("big.test", dns_type_a, {198, 18, 1, static_cast<unsigned char>(i)});
    DnsReply reply = bytes.reply();  // cut to the 4096 bytes of the buffer
    // The header byte has wrapped to 44, a number of records that would fit, so the real count is
    // set by hand to lead the parser to the cut.
    reply.answer_count = 300;
    DnsRecord* list = nullptr;
    EXPECT_EQ(dns_get_answer(&reply, dns_type_a, &list, nullptr, nullptr, 0), DNS_RES_TEMPFAIL);
    EXPECT_EQ(list, nullptr);
}

// Type names are accepted in lower case and given back in upper case. An unknown name gives code
// 0, while unknown numbers still give a printable text.
TEST(DnsTexts, TypeNamesCodesAndErrors) {
    EXPECT_EQ(dns_type_code("mx"), 15u);
    EXPECT_EQ(dns_type_code("aaaa"), 28u);
    EXPECT_EQ(dns_type_code("nonsense"), 0u);
    EXPECT_STREQ(dns_type_name(15), "MX");
    EXPECT_STREQ(dns_type_name(99), "Unknown type 99");
    EXPECT_STREQ(dns_error_text(4), "Host found but no data record of requested type");
    EXPECT_STREQ(dns_error_text(9), "Unknown error 9");
}

TEST(DnsLookup, NumericNameIsRefusedBeforeAnyQuery) {
    vstring* why = vstring_alloc(16);
    DnsRecord* list = nullptr;
    EXPECT_EQ(dns_lookup("198.18.1.25", dns_type_mx, 0, &list, nullptr, why), DNS_RES_NOTFOUND);
    EXPECT_STREQ(vstring_str(why), "Name service error for 198.18.1.25: invalid host or domain name");
    vstring_free(why);
}

}  // namespace
}  // namespace tarnwick
