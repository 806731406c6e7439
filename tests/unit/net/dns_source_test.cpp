/*
 * Builds DNS replies byte by byte and checks what read_dns_source_reply makes of them, so no name
 * server is needed. A Reply starts as a header and one question, answer() adds a record and
 * returns the same object so that calls chain, and read() parses the bytes as they stand. The free
 * helpers put names and record data in wire form for answer() to wrap. The last test instead asks
 * a ResolverSource while a deadline already past is in scope.
 */
#include "net/dns_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dns.hpp"
#include "net/dns_source_reply.hpp"
#include "platform/deadline.hpp"

namespace tarnwick {
namespace {

using Bytes = std::vector<unsigned char>;

// Each label goes out after a byte with its length, and a zero byte ends the name: "h.example"
// becomes 1, h, 7, example, 0. A trailing dot changes nothing, and an empty name is the zero byte
// alone.
Bytes encoded(const std::string& name) {
    Bytes out;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A reply put together by hand: a header with its rcode, the question, answers.
class Reply {
public:
    explicit Reply(const std::string& question, unsigned type, unsigned rcode = 0) {
        // The rcode takes the low four bits of the fourth byte, so it must stay within 0 to 15.
        // The answer count in bytes 6 and 7 starts at zero and is kept up by answer().
        bytes_ = {0x12, 0x34, 0x81, static_cast<unsigned char>(0x80 | rcode), 0, 1, 0, 0, 0, 0, 0, 0};
        append(encoded(question));
        u16(type);
        u16(1);
    }
    Reply& answer(const std::string& owner, unsigned type, const Bytes& data) {
        append(encoded(owner));
        u16(type);
        u16(1);
        append({0, 0, 0x0e, 0x10});
        u16(static_cast<unsigned>(data.size()));
        append(data);
        // Only the low byte of the count is written, which holds for up to 255 records.
        bytes_[7] = static_cast<unsigned char>(++answers_);
        return *this;
    }
    // A cut hides that many bytes at the end while the lengths inside still promise them. It must
    // not exceed the reply's size, as the subtraction is unsigned.
    DnsAnswer read(const std::string& name, unsigned type, std::size_t cut = 0) const {
        return read_dns_source_reply(bytes_.data(), bytes_.size() - cut, name, type);
    }

private:
    void append(const Bytes& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    void u16(unsigned value) { append({static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)}); }
    Bytes bytes_;
    int answers_ = 0;
};

// TXT data: each piece follows its length byte, so it can have at most 255 bytes. No pieces give
// empty data.
Bytes strings(const std::vector<std::string>& pieces) {
    Bytes out;
    for (const std::string& piece : pieces) {
        out.push_back(static_cast<unsigned char>(piece.size()));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// MX data: a 16-bit preference whose high byte is fixed at 0, so at most 255, then the name.
Bytes exchange(unsigned preference, const std::string& name) {
    Bytes out{0, static_cast<unsigned char>(preference)};
    const Bytes encoded_name = encoded(name);
    out.insert(out.end(), encoded_name.begin(), encoded_name.end());
    return out;
}

TEST(DnsSourceReplies, RecordsAsSent) {
    // The length is given because of the zero byte inside. The space ends the hex escape, which
    // would otherwise take in the b as a digit.
    const std::string odd_bytes("a\0\xff b", 5);
    const DnsAnswer txt = Reply("example.com", dns_type_txt)
                              .answer("example.com", dns_type_txt, strings({"v=spf1 ", "ip4:192.0.2.1", odd_bytes}))
                              .answer("example.com", dns_type_txt, strings({}))
                              .answer("other.example", dns_type_txt, strings({"not ours"}))
                              .read("Example.COM.", dns_type_txt);
    EXPECT_EQ(txt.outcome, DnsOutcome::found);
    // The strings of one record are joined with nothing between them, and a record without strings
    // is an empty text. The owners match although the name asked differs in case and ends in a
    // dot.
    EXPECT_EQ(txt.texts, (std::vector<std::string>{"v=spf1 ip4:192.0.2.1" + odd_bytes, ""}));

    const DnsAnswer a = Reply("h.example", dns_type_a).answer("h.example", dns_type_a, {192, 0, 2, 1}).read("h.example", dns_type_a);
    EXPECT_EQ(a.addresses, (std::vector<std::string>{std::string("\xc0\x00\x02\x01", 4)}));

    Bytes v6(16, 0);
    v6[0] = 0x20;
    v6[15] = 1;
    const DnsAnswer aaaa = Reply("h.example", dns_type_aaaa).answer("h.example", dns_type_aaaa, v6).read("h.example", dns_type_aaaa);
    EXPECT_EQ(aaaa.addresses, (std::vector<std::string>{std::string(v6.begin(), v6.end())}));

    // Sent with preferences 20, 10, 20 and expected in rising order: a first, then b and c, tied
    // at 20, as they were sent.
    const DnsAnswer mx = Reply("example.com", dns_type_mx)
                             .answer("example.com", dns_type_mx, exchange(20, "b.example.com"))
                             .answer("example.com", dns_type_mx, exchange(10, "a.example.com"))
                             .answer("example.com", dns_type_mx, exchange(20, "c.example.com"))
                             .read("example.com", dns_type_mx);
    EXPECT_EQ(mx.texts, (std::vector<std::string>{"a.example.com", "b.example.com", "c.example.com"}));

    const DnsAnswer ptr = Reply("1.2.0.192.in-addr.arpa", dns_type_ptr)
                              .answer("1.2.0.192.in-addr.arpa", dns_type_ptr, encoded("mail.example.com"))
                              .read("1.2.0.192.in-addr.arpa", dns_type_ptr);
    EXPECT_EQ(ptr.texts, (std::vector<std::string>{"mail.example.com"}));
}

// The records of the alias chain count, in whatever order the server put
// the links; records of names off the chain do not.
TEST(DnsSourceReplies, AliasChainAsGiven) {
    // www leads to a.example.org and that to b.example.net, whose address stands before both
    // links, so a single pass in the order sent would meet it too early.
    const DnsAnswer answer = Reply("www.example.com", dns_type_a)
                                 .answer("b.example.net", dns_type_a, {192, 0, 2, 2})
                                 .answer("a.example.org", dns_type_cname, encoded("b.example.net"))
                                 .answer("elsewhere.example", dns_type_a, {192, 0, 2, 9})
                                 .answer("www.example.com", dns_type_cname, encoded("a.example.org"))
                                 .read("www.example.com", dns_type_a);
    EXPECT_EQ(answer.outcome, DnsOutcome::found);
    EXPECT_EQ(answer.addresses, (std::vector<std::string>{std::string("\xc0\x00\x02\x02", 4)}));

    const DnsAnswer alias_only = Reply("www.example.com", dns_type_txt)
                                     .answer("www.example.com", dns_type_cname, encoded("a.example.org"))
                                     .read("www.example.com", dns_type_txt);
    EXPECT_EQ(alias_only.outcome, DnsOutcome::no_records);
}

// Rcode 3 says the name does not exist; 2 and 5 are temporary failures. So is a reply that
// contradicts its own lengths, rather than an absence of records: in cut_short the data length
// says 7 but four bytes are left, and in string_past_data a length of 9 has one byte behind it.
TEST(DnsSourceReplies, OutcomesOfRcodesAndBrokenReplies) {
    const struct {
        const char* name;
        DnsAnswer answer;
        DnsOutcome outcome;
    } cases[] = {
        {"nxdomain", Reply("x.example", dns_type_txt, 3).read("x.example", dns_type_txt), DnsOutcome::no_such_name},
        {"empty", Reply("x.example", dns_type_txt).read("x.example", dns_type_txt), DnsOutcome::no_records},
        {"other_type", Reply("x.example", dns_type_txt).answer("x.example", dns_type_a, {1, 2, 3, 4}).read("x.example", dns_type_txt),
         DnsOutcome::no_records},
        {"servfail", Reply("x.example", dns_type_txt, 2).read("x.example", dns_type_txt), DnsOutcome::temporary_failure},
        {"refused", Reply("x.example", dns_type_txt, 5).read("x.example", dns_type_txt), DnsOutcome::temporary_failure},
        {"cut_short", Reply("x.example", dns_type_txt).answer("x.example", dns_type_txt, strings({"v=spf1"})).read("x.example", dns_type_txt, 3),
         DnsOutcome::temporary_failure},
        {"string_past_data", Reply("x.example", dns_type_txt).answer("x.example", dns_type_txt, {9, 'a'}).read("x.example", dns_type_txt),
         DnsOutcome::temporary_failure},
        {"short_address", Reply("x.example", dns_type_a).answer("x.example", dns_type_a, {1, 2, 3}).read("x.example", dns_type_a),
         DnsOutcome::temporary_failure},
        {"no_header", DnsAnswer(read_dns_source_reply(reinterpret_cast<const unsigned char*>("\x12\x34"), 2, "x", dns_type_a)),
         DnsOutcome::temporary_failure},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer.outcome, c.outcome) << c.name;
}

// With the step's time up, the resolver is not asked at all.
TEST(ResolverSources, NothingAskedPastTheStepsDeadline) {
    // The deadline is not an argument of ask(), so it has to be made before the call and stay in
    // scope through it.
    const platform::StepDeadline step(platform::Clock::now() - std::chrono::seconds(1));
    ResolverSource resolver;
    EXPECT_EQ(resolver.ask("example.com", dns_type_txt).outcome, DnsOutcome::temporary_failure);
}

}  // namespace
}  // namespace tarnwick
