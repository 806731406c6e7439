/*
 * Runs DMARC evaluation on small mail files, with DNS answered from a table and with SPF and DKIM
 * outcomes made by hand, so no test touches the network. The main table test drives check_dmarc
 * through its whole path: the From: domain is read from the mail, the record is looked up at that
 * domain and then at its organizational domain, and alignment and pct= decide what is applied. The
 * other tests take the parts alone: the From: reader, the organizational domain, the suffix list's
 * reader and the record's reader. The free function organizational_domain takes no list, so it
 * depends on the one load_public_suffix_list has loaded before; the fixture does that first.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "../fixtures/temp_dir.hpp"
#include "scan/dmarc_check.hpp"
#include "scan/dmarc_record.hpp"
#include "scan/from_address.hpp"
#include "scan/organizational_domain.hpp"

namespace tarnwick {
namespace {

// Answers from a table: a name without an entry does not exist.
class TableDns final : public DnsSource {
public:
    // Keyed by name alone, so a name has one answer however many records it holds; two TXT records
    // are two texts in the same answer.
    std::map<std::string, DnsAnswer> answers;
    // Every question in order, also those that find nothing, so that a test can show that no
    // look-up was made at all.
    std::vector<std::string> asked;
    DnsAnswer ask(const std::string& name, unsigned type) override {
        asked.push_back(name);
        const auto entry = answers.find(name);
        // The type is checked too: a question for anything but TXT gets no_such_name even when the
        // name is in the table.
        if (type != dns_type_txt || entry == answers.end()) return {DnsOutcome::no_such_name, {}, {}};
        return entry->second;
    }
};

// Each string is one whole TXT record. txt({"a", "b"}) is a name with two records, which the case
// of two DMARC records needs.
DnsAnswer txt(std::vector<std::string> texts) { return {DnsOutcome::found, std::move(texts), {}}; }
// Kept apart from no_such_name because the outcome differs: a missing record gives none, a failed
// look-up gives temperror.
const DnsAnswer failure{DnsOutcome::temporary_failure, {}, {}};

SpfOutcome spf(AuthResult result, const std::string& domain) { return {result, false, "bounce@" + domain, domain}; }
// Only the result and the signing domain differ between cases; the remaining members are the same
// in every signature, so they cannot explain a difference in outcome.
DkimOutcome signature(AuthResult result, const std::string& domain) { return {result, domain, "s1", -1, {}}; }

class DmarcTest : public testing::TempDirTest {
protected:
    // In each test, not once for the suite: a list that does not load must
    // fail the tests, not skip them.
    void SetUp() override {
        // The override replaces the base's SetUp, so it has to be called by hand; the tests rely
        // on the base for dir and write().
        TempDirTest::SetUp();
        // A fatal failure in SetUp keeps the test's body from running and marks the test failed,
        // so no case is judged against an empty list.
        ASSERT_TRUE(load_public_suffix_list(paths::public_suffix_list));
    }
};

// One row of the table below. The members with defaults stand last, so a row may stop early: "no
// record" ends at its result and thereby expects both policies to be unspecified.
struct Case {
    const char* name;
    std::map<std::string, DnsAnswer> dns;
    SpfOutcome spf;
    // Several signatures may be given; one that both passes and aligns is enough, whatever the
    // others say.
    std::vector<DkimOutcome> dkim;
    AuthResult result;
    // What the record asks for at this From: domain, before the result counts. It is filled in
    // even when the mail passes: an aligned pass under p=reject has reject here and none in
    // applied.
    DmarcPolicy published = DmarcPolicy::unspecified;
    // What is left to do after the result and pct= are weighed. With pct=0 the policy goes down
    // one step: reject becomes quarantine, and quarantine becomes none.
    DmarcPolicy applied = DmarcPolicy::unspecified;
    // True when the mail is from a subdomain and the policy came from the organizational domain's
    // record, with or without sp=; a subdomain with its own record leaves it false.
    bool subdomain_policy = false;
    // Must end in a line feed, since the test puts the Subject: line straight after it.
    const char* from = "From: Alice <alice@example.com>\n";
};

using enum AuthResult;
using P = DmarcPolicy;
// For rows in which SPF has no say, so that the signatures or the record alone decide.
const SpfOutcome no_spf{};
// Names neither alignment nor pct=, so rows that use it also check the defaults: relaxed alignment
// and the full policy.
const std::string reject = "v=DMARC1; p=reject";

TEST_F(DmarcTest, PolicyAlignmentAndDiscovery) {
    // Two rows traced. In "sp= of the organizational domain" the mail is from news.example.com;
    // _dmarc.news.example.com has no entry, so the record of example.com is used, and its
    // sp=reject wins over p=none. In "two records, and no look-up above them" the subdomain does
    // have DMARC records, but two, so the result is none and the reject of example.com is not
    // reached.
    const std::vector<Case> cases = {
        {"spf aligned, relaxed", {{"_dmarc.example.com", txt({reject})}}, spf(pass, "mail.example.com"), {}, pass,
         P::reject, P::none},
        {"dkim aligned, spf not", {{"_dmarc.example.com", txt({reject})}}, spf(pass, "other.test"),
         {signature(fail, "other.test"), signature(pass, "Example.COM")}, pass, P::reject, P::none},
        {"adkim=s with a subdomain signer", {{"_dmarc.example.com", txt({"v=DMARC1; p=reject; adkim=s"})}}, no_spf,
         {signature(pass, "mail.example.com")}, fail, P::reject, P::reject},
        {"adkim=s with the domain itself", {{"_dmarc.example.com", txt({"v=DMARC1; p=reject; adkim=s"})}}, no_spf,
         {signature(pass, "example.com.")}, pass, P::reject, P::none},
        {"aspf=s with a subdomain sender", {{"_dmarc.example.com", txt({"v=DMARC1;p=reject;aspf=s"})}},
         spf(pass, "mail.example.com"), {}, fail, P::reject, P::reject},
        {"only passing results align", {{"_dmarc.example.com", txt({reject})}}, spf(softfail, "example.com"),
         {signature(fail, "example.com"), signature(temperror, "example.com")}, fail, P::reject, P::reject},
        {"a shared suffix is no organization", {{"_dmarc.example.com", txt({reject})}}, spf(pass, "example.co.uk"), {},
         fail, P::reject, P::reject},
        {"p=quarantine", {{"_dmarc.example.com", txt({"v=DMARC1; p=quarantine"})}}, no_spf, {}, fail, P::quarantine,
         P::quarantine},
        {"p=none", {{"_dmarc.example.com", txt({"v=DMARC1; p=none"})}}, no_spf, {}, fail, P::none, P::none},
        {"sp= of the organizational domain",
         {{"_dmarc.example.com", txt({"v=DMARC1; p=none; sp=reject"})}}, no_spf, {}, fail, P::reject, P::reject, true,
         "From: alice@news.example.com\n"},
        {"p= of the organizational domain without sp=", {{"_dmarc.example.com", txt({"v=DMARC1; p=quarantine"})}},
         no_spf, {}, fail, P::quarantine, P::quarantine, true, "From: alice@a.b.example.com\n"},
        {"a subdomain's own record",
         {{"_dmarc.news.example.com", txt({"v=DMARC1; p=none"})},
          {"_dmarc.example.com", txt({"v=DMARC1; p=reject; sp=reject"})}},
         no_spf, {}, fail, P::none, P::none, false, "From: alice@news.example.com\n"},
        {"pct=0 under reject", {{"_dmarc.example.com", txt({"v=DMARC1; p=reject; pct=0"})}}, no_spf, {}, fail,
         P::reject, P::quarantine},
        {"pct=0 under quarantine", {{"_dmarc.example.com", txt({"v=DMARC1; p=quarantine; pct=0"})}}, no_spf, {}, fail,
         P::quarantine, P::none},
        {"pct=100", {{"_dmarc.example.com", txt({"v=DMARC1; p=reject; pct=100"})}}, no_spf, {}, fail, P::reject,
         P::reject},
        {"a bad pct= keeps 100", {{"_dmarc.example.com", txt({"v=DMARC1; p=reject; pct=abc"})}}, no_spf, {}, fail,
         P::reject, P::reject},
        {"no record", {}, spf(pass, "example.com"), {}, none},
        {"other TXT records only", {{"_dmarc.example.com", txt({"v=spf1 -all", "hello"})}}, no_spf, {}, none},
        {"the name without TXT records", {{"_dmarc.example.com", {DnsOutcome::no_records, {}, {}}}}, no_spf, {}, none},
        {"two records, and no look-up above them",
         {{"_dmarc.news.example.com", txt({"v=DMARC1; p=none", "v=DMARC1; p=reject"})},
          {"_dmarc.example.com", txt({reject})}},
         no_spf, {}, none, P::unspecified, P::unspecified, false, "From: alice@news.example.com\n"},
        {"a version in other case", {{"_dmarc.example.com", txt({"v=dmarc1; p=reject"})}}, no_spf, {}, none},
        {"the version not first", {{"_dmarc.example.com", txt({"p=reject; v=DMARC1"})}}, no_spf, {}, none},
        {"tags in any case, blanks, unknown tags",
         {{"_dmarc.example.com", txt({"v = DMARC1 ;P=Reject ; x=y;; ADKIM = s"})}}, no_spf,
         {signature(pass, "mail.example.com")}, fail, P::reject, P::reject},
        {"no p= but a report address", {{"_dmarc.example.com", txt({"v=DMARC1; rua=mailto:d@example.com"})}}, no_spf,
         {}, fail, P::none, P::none},
        {"a bad p= but a report address",
         {{"_dmarc.example.com", txt({"v=DMARC1; p=bogus; rua=mailto:d@example.com!10m"})}}, no_spf, {}, fail, P::none,
         P::none},
        {"a bad sp= but a report address",
         {{"_dmarc.example.com", txt({"v=DMARC1; p=reject; sp=x; rua=mailto:d@example.com"})}}, no_spf, {}, fail,
         P::none, P::none},
        {"no p= and no report address", {{"_dmarc.example.com", txt({"v=DMARC1; rua=nothing"})}}, no_spf, {}, none},
        {"temporary failure at the domain", {{"_dmarc.example.com", failure}}, spf(pass, "example.com"), {}, temperror},
        {"temporary failure at the organizational domain", {{"_dmarc.example.com", failure}},
         spf(pass, "example.com"), {signature(pass, "example.com")}, temperror, P::unspecified, P::unspecified, false,
         "From: alice@news.example.com\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each row, so no answer carries over from the row before.
        TableDns dns;
        dns.answers = c.dns;
        const DmarcOutcome outcome = check_dmarc(dns, write("mail", std::string(c.from) + "Subject: hi\n\nbody\n"), c.spf, c.dkim);
        // Compared as names, so a failure prints words and not numbers; the std::string on one
        // side makes the comparison go by characters.
        EXPECT_EQ(auth_result_name(outcome.result), std::string(auth_result_name(c.result)));
        EXPECT_EQ(outcome.published, c.published);
        EXPECT_EQ(outcome.applied, c.applied);
        EXPECT_EQ(outcome.subdomain_policy, c.subdomain_policy);
    }
}

// Each header, as a server reads it, to its one From: domain, or to none.
TEST_F(DmarcTest, TheFromDomainOfAHeader) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"From: alice@Example.COM\n", "example.com"},
        {"Subject: x\nfrom  : \"Doe, John\" <john@example.com>\n", "example.com"},
        {"From: (the boss) john.doe (really) @ example.com (work)\n", "example.com"},
        {"From: \"a@b.test\" <\"odd\\\"@local\"@example.com>\n", "example.com"},
        {"From: Team: alice@example.com;\n", "example.com"},
        {"From: John\n <john@\n\texample.com>\n", "example.com"},
        {"From: <@relay.test:john@example.com>\n", "example.com"},
        {"From: john@example.com, \n", "example.com"},
        {"From: josé@bücher.example\n", "xn--bcher-kva.example"},
        {"Subject: x\rFrom: john@example.com\n", "example.com"},  // a bare CR breaks the line
        {"Subject: x\n", std::nullopt},
        {"From: a@example.com\nFrom: a@example.com\n", std::nullopt},
        {"From: a@example.com, b@example.com\n", std::nullopt},
        {"From: Team: a@example.com, b@example.org;\n", std::nullopt},
        {"From: undisclosed-recipients:;\n", std::nullopt},
        {"From: a@example.com b@example.org\n", std::nullopt},
        {"From: John <a@example.com> <b@example.org>\n", std::nullopt},
        {"From: bank@bank.test <a@example.org>\n", std::nullopt},
        {"From: bank@bank.test: a@example.org;\n", std::nullopt},
        {"From: <a@example.com,b@example.org>\n", std::nullopt},
        {"From: john@[192.0.2.1]\n", std::nullopt},
        {"From: john@example..com\n", std::nullopt},
        {"From: john@exa_mple.com\n", std::nullopt},
        {"From: \"unended <a@example.com>\n", std::nullopt},
        {"From: (unended a@example.com\n", std::nullopt},
        {"From: <a@example.com\n", std::nullopt},
        {"From: example.com\n", std::nullopt},
        {"From: @example.com\n", std::nullopt},
        {"Subject: x\n\nFrom: a@example.com\n", std::nullopt},       // in the body
        {"Subject: x\nnot a field\nFrom: a@example.com\n", std::nullopt},  // the header ended before it
        {" From: a@example.com\n", std::nullopt},
    };
    for (const auto& [header, domain] : cases) {
        SCOPED_TRACE(header);
        // The added line feed makes the empty line that ends the header, so "body" is not read as
        // a field.
        const AuthorDomain author = read_author_domain(write("mail", std::string(header) + "\nbody\n"));
        EXPECT_EQ(author.reading, domain ? FromReading::one_domain : FromReading::not_one);
        // Without a single domain the string must be empty, not hold a partly read one.
        EXPECT_EQ(author.domain, domain.value_or(""));
    }
    // A file that cannot be read is told apart from a mail with no usable From:, because the first
    // becomes temperror and the second permerror, as the checks below show.
    EXPECT_EQ(read_author_domain((dir / "missing").string()).reading, FromReading::unreadable);
    TableDns dns;
    // SPF passes for the very domain both addresses share, and still the result is permerror:
    // without one From: domain there is nothing to align with.
    const DmarcOutcome outcome = check_dmarc(dns, write("mail", "From: a@example.com, b@example.com\n\n"), spf(pass, "example.com"), {});
    EXPECT_EQ(outcome.result, permerror);
    // The From: header is settled before DNS is asked, so such a mail costs no look-up.
    EXPECT_TRUE(dns.asked.empty());
    EXPECT_EQ(check_dmarc(dns, (dir / "missing").string(), no_spf, {}).result, temperror);
}

TEST_F(DmarcTest, OrganizationalDomainsByTheList) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"example.co.uk", "example.co.uk"},   {"www.mail.example.co.uk", "example.co.uk"},
        {"a.b.example.com", "example.com"},   {"example.com", "example.com"},
        {"co.uk", "co.uk"},                   {"com", "com"},
        {"x.y.github.io", "y.github.io"},     // the list's private section
        {"a.b.foo.ck", "b.foo.ck"},           // "*.ck": foo.ck is a suffix
        {"a.www.ck", "www.ck"},               // "!www.ck"
        {"mail.city.kawasaki.jp", "city.kawasaki.jp"},
        {"a.b.xn--55qx5d.cn", "b.xn--55qx5d.cn"},  // a rule in Unicode
        {"a.b.unlisted-tld", "b.unlisted-tld"},
    };
    for (const auto& [domain, organization] : cases) EXPECT_EQ(organizational_domain(domain), organization) << domain;
}

TEST_F(DmarcTest, TheListsReader) {
    // A list of its own, apart from the one the fixture loaded, so the rules below are the only
    // ones in play.
    PublicSuffixList list;
    EXPECT_FALSE(list.read((dir / "missing").string().c_str()));
    // A file that opens but holds no rule is a failure too; otherwise an empty list would pass for
    // a loaded one.
    EXPECT_FALSE(list.read(write("comments", "// only\n// comments\n").c_str()));
    // A rule ends at the first blank and is taken in lower case, so "TWO.test extra words" is the
    // rule two.test. Rules after the private section's heading count like those before it.
    ASSERT_TRUE(list.read(write("list", "// ===BEGIN ICANN DOMAINS===\n// a comment: not.a.rule\ntest\n\n"
                                        "*.wild.test\n!keep.wild.test\nTWO.test extra words\n"
                                        "// ===BEGIN PRIVATE DOMAINS===\nhost.test\n")
                              .c_str()));
    // "*.wild.test" makes b.wild.test a suffix, so a.b.wild.test is an organization as a whole;
    // "!keep.wild.test" lifts that for one name, so a.keep.wild.test belongs to keep.wild.test.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a.b.test", "b.test"},           {"x.a.rule", "a.rule"},        {"a.b.wild.test", "a.b.wild.test"},
        {"a.keep.wild.test", "keep.wild.test"}, {"a.b.two.test", "b.two.test"}, {"a.b.host.test", "b.host.test"},
    };
    for (const auto& [domain, organization] : cases) EXPECT_EQ(list.organizational_domain(domain), organization) << domain;
}

TEST(DmarcRecord, ReadAsAReceiverReadsIt) {
    // The reader takes the bare text, without DNS or a From: domain, so pct= and the alignments
    // can be checked here as read and not by their effect.
    const auto record = read_dmarc_record("v=DMARC1;p=quarantine;sp=reject;adkim=s;aspf=s;pct=50;p=none");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->policy, DmarcPolicy::quarantine);  // of a tag given twice the first counts
    EXPECT_EQ(record->subdomain_policy, DmarcPolicy::reject);
    EXPECT_EQ(record->dkim_alignment, DmarcAlignment::strict);
    EXPECT_EQ(record->spf_alignment, DmarcAlignment::strict);
    EXPECT_EQ(record->percent, 50);
    // A bad value in an optional tag costs only that tag: the record stays, with 100 per cent and
    // relaxed alignment.
    for (const char* bad : {"v=DMARC1; p=reject; pct=150", "v=DMARC1; p=reject; pct=-5", "v=DMARC1; p=reject; pct=",
                            "v=DMARC1; p=reject; adkim=strict; aspf=x"}) {
        const auto kept = read_dmarc_record(bad);
        // Must be fatal, since the next lines dereference the record.
        ASSERT_TRUE(kept) << bad;
        EXPECT_EQ(kept->percent, 100) << bad;
        EXPECT_EQ(kept->dkim_alignment, DmarcAlignment::relaxed) << bad;
        EXPECT_EQ(kept->spf_alignment, DmarcAlignment::relaxed) << bad;
    }
    // The version has to stand at the very start and be exact; blanks around its "=" are allowed,
    // as a row of the large table shows, but not before the "v". The bad p= values make the record
    // unusable because no rua= address is there; with one, the record would be read as p=none.
    for (const char* not_one : {"v=DMARC10; p=reject", " v=DMARC1; p=reject", "v=DMARC1 x; p=reject", "v=DMARC1; p=r",
                                "v=DMARC1; p=rejectx"})
        EXPECT_FALSE(read_dmarc_record(not_one)) << not_one;
}

}  // namespace
}  // namespace tarnwick
