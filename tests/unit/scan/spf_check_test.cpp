#include "scan/spf_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/dns.hpp"

namespace tarnwick {
namespace {

// Answers from a table: TXT records, addresses as text, a name that fails
// for a while; any other question has no such name.
class TableDns final : public DnsSource {
public:
    TableDns& txt(const std::string& name, const std::string& text) {
        entry(name, dns_type_txt).texts.push_back(text);
        return *this;
    }
    TableDns& address(const std::string& name, const std::string& text) {
        unsigned char bytes[16];
        const bool v4 = inet_pton(AF_INET, text.c_str(), bytes) == 1;
        if (!v4 && inet_pton(AF_INET6, text.c_str(), bytes) != 1) ADD_FAILURE() << text;
        entry(name, v4 ? dns_type_a : dns_type_aaaa).addresses.emplace_back(reinterpret_cast<char*>(bytes), v4 ? 4 : 16);
        return *this;
    }
    TableDns& failing(const std::string& name, unsigned type) {
        answers_[{name, type}] = DnsAnswer{};
        return *this;
    }
    DnsAnswer ask(const std::string& name, unsigned type) override {
        asked_.emplace_back(name, type);
        const auto found = answers_.find({name, type});
        if (found != answers_.end()) return found->second;
        return {DnsOutcome::no_such_name, {}, {}};
    }
    const std::vector<std::pair<std::string, unsigned>>& asked() const { return asked_; }

private:
    DnsAnswer& entry(const std::string& name, unsigned type) {
        DnsAnswer& answer = answers_[{name, type}];
        answer.outcome = DnsOutcome::found;
        return answer;
    }
    std::map<std::pair<std::string, unsigned>, DnsAnswer> answers_;
    std::vector<std::pair<std::string, unsigned>> asked_;
};

// n mechanisms "a:aN.example.com", each name with an address that is not the client's.
std::string a_terms(TableDns& dns, int from, int to, const char* prefix = "a") {
    std::string terms;
    for (int n = from; n <= to; ++n) {
        const std::string name = prefix + std::to_string(n) + ".example.com";
        dns.address(name, "198.51.100.1");
        terms += " a:" + name;
    }
    return terms;
}

AuthResult check(TableDns& dns, const std::string& client, const std::string& record) {
    dns.txt("example.com", record);
    return spf_check_host(dns, client, "example.com", "user@example.com", "mx.example.org");
}

// Ten terms that ask DNS, across the record and what it includes, are
// allowed; the eleventh is a permanent error. Likewise two lookups that
// find nothing, and the third.
TEST(SpfLimits, TheEleventhDnsTermAndTheThirdVoidLookup) {
    const struct {
        const char* name;
        int own_terms;       // a: terms in the record itself
        bool include;        // an include (itself a term) with 8 a: terms in it
        int missing_names;   // a: terms whose names do not exist
        AuthResult result;
    } cases[] = {
        {"ten_terms", 10, false, 0, AuthResult::pass},
        {"eleven_terms", 11, false, 0, AuthResult::permerror},
        {"ten_with_include", 1, true, 0, AuthResult::pass},
        {"eleven_with_include", 2, true, 0, AuthResult::permerror},
        {"two_void", 0, false, 2, AuthResult::pass},
        {"three_void", 0, false, 3, AuthResult::permerror},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableDns dns;
        std::string record = "v=spf1" + a_terms(dns, 1, c.own_terms);
        if (c.include) {
            dns.txt("inc.example.com", "v=spf1" + a_terms(dns, 1, 8, "i") + " -all");
            record += " include:inc.example.com";
        }
        for (int n = 1; n <= c.missing_names; ++n) record += " a:nx" + std::to_string(n) + ".example.com";
        EXPECT_EQ(check(dns, "192.0.2.1", record + " ip4:192.0.2.1 -all"), c.result);
    }
}

TEST(SpfLimits, AnMxOfMoreThanTenNamesIsAPermanentError) {
    TableDns dns;
    DnsAnswer exchanges{DnsOutcome::found, {}, {}};
    for (int n = 0; n <= 10; ++n) exchanges.texts.push_back("mx" + std::to_string(n) + ".example.com");
    struct MxDns final : DnsSource {
        TableDns& table;
        DnsAnswer mx;
        MxDns(TableDns& t, DnsAnswer m) : table(t), mx(std::move(m)) {}
        DnsAnswer ask(const std::string& name, unsigned type) override {
            return type == dns_type_mx ? mx : table.ask(name, type);
        }
    } source(dns, exchanges);
    dns.txt("example.com", "v=spf1 mx ip4:192.0.2.1");
    EXPECT_EQ(spf_check_host(source, "192.0.2.1", "example.com", "user@example.com", "h.example.org"), AuthResult::permerror);
    source.mx.texts.pop_back();
    EXPECT_EQ(spf_check_host(source, "192.0.2.1", "example.com", "user@example.com", "h.example.org"), AuthResult::pass);
}

// An IPv6 client against ip6 networks and the a mechanism's AAAA records; an
// IPv4-mapped IPv6 address is checked as the IPv4 address it is.
TEST(SpfClients, IpSixAndMappedAddresses) {
    const struct {
        const char* client;
        const char* record;
        AuthResult result;
    } cases[] = {
        {"2001:db8::1", "v=spf1 ip6:2001:db8::/32 -all", AuthResult::pass},
        {"2001:db9::1", "v=spf1 ip6:2001:db8::/32 -all", AuthResult::fail},
        {"2001:db8::1", "v=spf1 ip4:192.0.2.0/24 ~all", AuthResult::softfail},
        {"2001:db8::1", "v=spf1 a:dual.example.com -all", AuthResult::pass},
        {"2001:db8::2", "v=spf1 a:dual.example.com//126 -all", AuthResult::pass},
        {"2001:db8::2", "v=spf1 a:dual.example.com -all", AuthResult::fail},
        {"2001:db8::1", "v=spf1 a:four.example.com -all", AuthResult::fail},
        {"192.0.2.7", "v=spf1 a:dual.example.com/24 -all", AuthResult::pass},
        {"::ffff:192.0.2.7", "v=spf1 ip4:192.0.2.7 -all", AuthResult::pass},
        {"::ffff:192.0.2.7", "v=spf1 ip6:::ffff:0:0/96 -all", AuthResult::fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.record);
        TableDns dns;
        dns.address("dual.example.com", "2001:db8::1").address("dual.example.com", "192.0.2.1");
        dns.address("four.example.com", "192.0.2.1");
        EXPECT_EQ(check(dns, c.client, c.record), c.result);
    }
}

// A DNS failure is a temporary error wherever it happens, never a pass:
// in an included record, in a mechanism before +all, in the record's own lookup.
TEST(SpfTemporaryFailures, NeverPass) {
    const struct {
        const char* record;  // nullptr: the record's own lookup fails
        AuthResult result;
    } cases[] = {
        {"v=spf1 include:down.example.com +all", AuthResult::temperror},
        {"v=spf1 a:down.example.com +all", AuthResult::temperror},
        {"v=spf1 exists:down.example.com +all", AuthResult::temperror},
        {nullptr, AuthResult::temperror},
    };
    for (const auto& c : cases) {
        TableDns dns;
        dns.failing("down.example.com", dns_type_txt).failing("down.example.com", dns_type_a);
        if (c.record) {
            EXPECT_EQ(check(dns, "192.0.2.1", c.record), c.result) << c.record;
        } else {
            dns.failing("example.com", dns_type_txt);
            EXPECT_EQ(spf_check_host(dns, "192.0.2.1", "example.com", "u@example.com", "h.example.org"), c.result);
        }
    }
}

TEST(SpfOfAMail, TheSenderOrTheHeloName) {
    TableDns dns;
    dns.txt("example.com", "v=spf1 ip4:192.0.2.1 -all").txt("mx.example.org", "v=spf1 exists:%{l}.%{d} -all");
    dns.address("postmaster.mx.example.org", "127.0.0.2");

    const SpfOutcome sender = check_spf(dns, "192.0.2.1", std::string("user@example.com"), "mx.example.org");
    EXPECT_EQ(sender.result, AuthResult::pass);
    EXPECT_FALSE(sender.helo_identity);
    EXPECT_EQ(sender.identity, "user@example.com");
    EXPECT_EQ(sender.domain, "example.com");

    const SpfOutcome helo = check_spf(dns, "192.0.2.9", std::string(), "mx.example.org");
    EXPECT_EQ(helo.result, AuthResult::pass);
    EXPECT_TRUE(helo.helo_identity);
    EXPECT_EQ(helo.identity, "mx.example.org");
    EXPECT_EQ(helo.domain, "mx.example.org");

    for (const char* unusable : {"no-at-sign", "user@[192.0.2.1]", "user@localhost", "user@a..example.com"}) {
        const std::size_t before = dns.asked().size();
        EXPECT_EQ(check_spf(dns, "192.0.2.1", std::string(unusable), "mx.example.org").result, AuthResult::none) << unusable;
        EXPECT_EQ(dns.asked().size(), before) << unusable;
    }
}

// One record of "v=spf1" (in any case) is the policy; none is none, two a
// permanent error; a record out of grammar anywhere is one too.
TEST(SpfRecords, SelectionAndSyntax) {
    const struct {
        std::vector<std::string> texts;
        AuthResult result;
    } cases[] = {
        {{"v=spf1 +all"}, AuthResult::pass},
        {{"V=SpF1 +all", "unrelated text"}, AuthResult::pass},
        {{"v=spf1 +all", "v=spf1 -all"}, AuthResult::permerror},
        {{"v=spf10 +all"}, AuthResult::none},
        {{}, AuthResult::none},
        {{"v=spf1"}, AuthResult::neutral},
        {{"v=spf1 +all foo"}, AuthResult::permerror},
        {{"v=spf1 redirect=a.example.com redirect=b.example.com"}, AuthResult::permerror},
        {{"v=spf1 ip4:192.0.2.1/33"}, AuthResult::permerror},
        {{"v=spf1 other.mod=%{d} ?all"}, AuthResult::neutral},
    };
    for (const auto& c : cases) {
        TableDns dns;
        for (const std::string& text : c.texts) dns.txt("example.com", text);
        EXPECT_EQ(spf_check_host(dns, "192.0.2.1", "example.com", "u@example.com", "h.example.org"), c.result)
            << (c.texts.empty() ? "" : c.texts[0]);
    }
}

}  // namespace
}  // namespace tarnwick
