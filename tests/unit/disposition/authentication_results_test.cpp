#include <gtest/gtest.h>

#include "disposition/authentication_results_line.hpp"

#include "disposition/verdict_marks.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

constexpr std::string_view id = "mx.site.example";

SpfOutcome spf(AuthResult result, std::string identity, bool helo = false) {
    return {result, helo, std::move(identity), {}};
}

DkimOutcome dkim(AuthResult result, std::string domain, std::string selector, long long length = -1,
                 std::string reason = {}) {
    return {result, std::move(domain), std::move(selector), length, std::move(reason)};
}

DmarcOutcome dmarc(AuthResult result, std::string from, DmarcPolicy policy = DmarcPolicy::unspecified) {
    return {result, std::move(from), policy, policy, false};
}

// The field unfolded: each line break and the tab after it read as a blank.
std::string unfolded(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += text.empty() ? line : " " + line.substr(1);
    return text;
}

// Every line a header line of its own: no byte that ends or breaks a line or
// the field, each after the first begun with a tab, none too long.
void expect_header_lines(const std::vector<std::string>& lines, std::size_t longest) {
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Authentication-Results: "));
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        EXPECT_LE(line.size(), longest) << line;
        EXPECT_TRUE(index == 0 || (line.starts_with("\t") && line.size() > 1)) << line;
        for (std::size_t at = index > 0 ? 1 : 0; at < line.size(); ++at) {
            const auto c = static_cast<unsigned char>(line[at]);
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << line;
        }
    }
}

TEST(AuthenticationResults, EachMethodHasItsResinfo) {
    const struct {
        const char* name;
        AuthenticationOutcome outcome;
        std::string field;
    } cases[] = {
        {"plain_pass",
         {true, spf(AuthResult::pass, "alice@example.org"), {dkim(AuthResult::pass, "example.org", "sel")},
          dmarc(AuthResult::pass, "example.org")},
         "Authentication-Results: mx.site.example; spf=pass smtp.mailfrom=alice@example.org; dkim=pass "
         "header.d=example.org header.s=sel; dmarc=pass header.from=example.org"},
        {"empty_sender_with_helo",
         {true, spf(AuthResult::softfail, "mail.example.net", true), {}, dmarc(AuthResult::none, "example.net")},
         "Authentication-Results: mx.site.example; spf=softfail smtp.helo=mail.example.net; dkim=none; "
         "dmarc=none header.from=example.net"},
        {"unsigned",
         {true, spf(AuthResult::fail, "bob@example.com"), {}, dmarc(AuthResult::fail, "example.com")},
         "Authentication-Results: mx.site.example; spf=fail smtp.mailfrom=bob@example.com; dkim=none; "
         "dmarc=fail header.from=example.com"},
        {"two_signatures_in_order",
         {true, spf(AuthResult::none, "bob@example.com"),
          {dkim(AuthResult::pass, "a.example", "s1"), dkim(AuthResult::fail, "b.example", "s2", -1, "body hash did not verify")},
          dmarc(AuthResult::pass, "a.example")},
         "Authentication-Results: mx.site.example; spf=none smtp.mailfrom=bob@example.com; dkim=pass "
         "header.d=a.example header.s=s1; dkim=fail (body hash did not verify) header.d=b.example header.s=s2; "
         "dmarc=pass header.from=a.example"},
        {"partial_body",
         {true, spf(AuthResult::pass, "bob@example.com"), {dkim(AuthResult::pass, "example.com", "k", 120)},
          dmarc(AuthResult::pass, "example.com")},
         "Authentication-Results: mx.site.example; spf=pass smtp.mailfrom=bob@example.com; dkim=pass "
         "(partial body signed, l=120) header.d=example.com header.s=k; dmarc=pass header.from=example.com"},
        {"dmarc_with_policy",
         {true, spf(AuthResult::fail, "bob@example.com"), {}, dmarc(AuthResult::fail, "example.com", DmarcPolicy::reject)},
         "Authentication-Results: mx.site.example; spf=fail smtp.mailfrom=bob@example.com; dkim=none; "
         "dmarc=fail policy.dmarc=reject header.from=example.com"},
        {"empty_sender_address_and_no_from",
         {true, spf(AuthResult::temperror, ""), {}, dmarc(AuthResult::permerror, "")},
         "Authentication-Results: mx.site.example; spf=temperror; dkim=none; dmarc=permerror"},
        // Every value from outside that is no token or plain address is a
        // quoted-string; a byte that could end the field or the value, a
        // control or an 8-bit byte, reads as "?".
        {"hostile_values",
         {true, spf(AuthResult::pass, "a;b(c)\"d\\\r\n\0\xe9@x.example"s),
          {dkim(AuthResult::fail, "evil.example; dkim=pass", "s\r\nX-Injected: 1", -1, "bad)(\\\n"),
           dkim(AuthResult::pass, "ex\0ample.org"s, "s=1")},
          dmarc(AuthResult::pass, "\"quoted\".example")},
         "Authentication-Results: mx.site.example; spf=pass smtp.mailfrom=\"a;b(c)\\\"d\\\\????@x.example\"; "
         "dkim=fail (bad\\)\\(\\\\?) header.d=\"evil.example; dkim=pass\" header.s=\"s??X-Injected: 1\"; "
         "dkim=pass header.d=\"ex?ample.org\" header.s=\"s=1\"; dmarc=pass header.from=\"\\\"quoted\\\".example\""},
    };
    for (const auto& test : cases) {
        const std::vector<std::string> lines = authentication_results_lines(id, test.outcome);
        EXPECT_EQ(unfolded(lines), test.field) << test.name;
        expect_header_lines(lines, 78);
        EXPECT_TRUE(claims_authserv_id(lines.front(), id)) << test.name;
    }
}

TEST(AuthenticationResults, FoldsBetweenWordsAndNeverInsideOne) {
    AuthenticationOutcome outcome{true, spf(AuthResult::pass, "someone.with.a.long.name@mail.example.org"),
                                  {dkim(AuthResult::pass, "example.org", "selector2027"),
                                   dkim(AuthResult::neutral, "lists.example.net", "list", 2048, "no key for the hash")},
                                  dmarc(AuthResult::pass, "example.org", DmarcPolicy::quarantine)};
    EXPECT_EQ(authentication_results_lines(id, outcome),
              (std::vector<std::string>{
                  "Authentication-Results: mx.site.example; spf=pass",
                  "\tsmtp.mailfrom=someone.with.a.long.name@mail.example.org; dkim=pass",
                  "\theader.d=example.org header.s=selector2027; dkim=neutral",
                  "\t(no key for the hash) (partial body signed, l=2048)",
                  "\theader.d=lists.example.net header.s=list; dmarc=pass policy.dmarc=quarantine",
                  "\theader.from=example.org",
              }));
    // A value too long for a folded line stays one word; one past any
    // sensible length is cut, so no line comes near what a header line holds.
    outcome.dkim = {dkim(AuthResult::fail, std::string(100, 'a') + ".example", std::string(5000, 's'), -1,
                         std::string(3000, 'x'))};
    const std::vector<std::string> lines = authentication_results_lines(id, outcome);
    expect_header_lines(lines, 998);
    const std::string field = unfolded(lines);
    EXPECT_NE(field.find(" header.d=" + std::string(100, 'a') + ".example "), std::string::npos) << field;
    EXPECT_NE(field.find(" header.s=\"sss"), std::string::npos) << field;
    EXPECT_NE(field.find("sss...\""), std::string::npos) << field;
    EXPECT_NE(field.find("xxx...)"), std::string::npos) << field;
}

TEST(AuthenticationResults, ClaimsTheAuthservIdInAnyCase) {
    const struct {
        std::string line;
        bool claims;
    } cases[] = {
        {"Authentication-Results: mx.site.example; dkim=pass", true},
        {"authentication-results: MX.Site.Example; spf=pass", true},
        {"AUTHENTICATION-RESULTS \t: mx.site.example;", true},  // blanks before the colon
        {"Authentication-Results:mx.site.example;dkim=pass", true},
        {"Authentication-Results: mx.site.example", true},
        {"Authentication-Results: mx.site.example 1; dkim=pass", true},  // with a version
        {"Authentication-Results: \t(a comment (nested) \\) ) mx.site.example; none", true},
        {"Authentication-Results: mx.site.example(the proxy); none", true},
        {"Authentication-Results: \"MX.site.example\"; none", true},
        {"Authentication-Results\0x: mx.site.example; none"s, true},  // a name that a NUL byte ends
        {"Authentication-Results: other.example; dkim=pass", false},
        {"Authentication-Results: mx.site.example.evil; dkim=pass", false},
        {"Authentication-Results: mx.site; dkim=pass", false},
        {"Authentication-Results: (mx.site.example) other.example; dkim=pass", false},
        {"X-Authentication-Results: mx.site.example; dkim=pass", false},
        {"Authentication-Result: mx.site.example; dkim=pass", false},
        {" Authentication-Results: mx.site.example; dkim=pass", false},  // a continuation line
        {"Authentication-Results mx.site.example; dkim=pass", false},
    };
    for (const auto& test : cases) EXPECT_EQ(claims_authserv_id(test.line, id), test.claims) << test.line;
    EXPECT_FALSE(claims_authserv_id("Authentication-Results: ; dkim=pass", ""));
    // A first line that ends before its id shows: the id is on the next line.
    for (const char* line : {"Authentication-Results:", "Authentication-Results: \t", "Authentication-Results: (a comment",
                             "Authentication-Results: \"mx.site."})
        EXPECT_TRUE(hides_authserv_id(line)) << line;
    EXPECT_FALSE(hides_authserv_id("Authentication-Results: other.example; none"));
    EXPECT_FALSE(hides_authserv_id("Received: (a comment"));
}

TEST(AuthenticationResults, TheFilterDropsClaimingFieldsInTheHeaderOnly) {
    const struct {
        std::string_view text;
        bool kept;
    } mail[] = {
        {"Received: from a", true},
        {"Authentication-Results: MX.SITE.EXAMPLE; dkim=pass", false},
        {"\theader.d=example.org", false},  // its continuation lines
        {" header.s=sel", false},
        {"Authentication-Results: other.example; spf=pass", true},  // another authserv-id's
        {"\tsmtp.mailfrom=a@example.org", true},
        {"authentication-results  : mx.site.example 1; none", false},
        {"Authentication-Results:", false},  // its id on the next line
        {"\tmx.site.example; dkim=pass", false},
        {"X-Tarnwick-Spam: no", true},  // the marks are left alone here
        {"DKIM-Signature: v=1; d=example.org;", true},
        {"", true},  // the end of the header
        {"Authentication-Results: mx.site.example; dkim=pass", true},  // the body is untouched
    };
    MarkFilter filter(DroppedFields{false, std::string(id)});
    for (const auto& line : mail) EXPECT_EQ(filter.keep(line.text), line.kept) << line.text;
    // Both at once: the marks and the claiming fields.
    MarkFilter both(DroppedFields{true, std::string(id)});
    EXPECT_FALSE(both.keep("X-Tarnwick-Spam: no"));
    EXPECT_FALSE(both.keep("Authentication-Results: mx.site.example; dkim=pass"));
    EXPECT_TRUE(both.keep("Subject: hello"));
    // Without an id nothing of the field's name is dropped.
    MarkFilter marks_only;
    EXPECT_TRUE(marks_only.keep("Authentication-Results: mx.site.example; dkim=pass"));
    // A claiming field whose name a NUL byte ends begins no field: the header
    // ends there, and the line goes, as a reader that takes the name as C
    // text reads it as the field.
    MarkFilter nul_filter(DroppedFields{false, std::string(id)});
    EXPECT_TRUE(nul_filter.keep("Received: from a"));
    EXPECT_FALSE(nul_filter.keep("Authentication-Results\0: mx.site.example; dkim=pass"s));
    EXPECT_TRUE(nul_filter.keep("Authentication-Results: mx.site.example; dkim=pass")) << "body";
}

}  // namespace
}  // namespace tarnwick
