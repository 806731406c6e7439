/*
 * Checks the expansion of SPF macros, the form of domain-specs and the shortening of query names
 * against expected text. The expansion cases share one mail: example_values fills in its values
 * for a given client address, and each macro string runs against them. An empty result stands for
 * input that is not well formed, so the tests look for a result before comparing its text.
 */
#include "scan/spf_macro.hpp"

#include <gtest/gtest.h>

#include <string>

#include "scan/spf_address.hpp"
#include "scan/spf_domain.hpp"

namespace tarnwick {
namespace {

// The values of the RFC's examples: strong-bad@email.example.com from 192.0.2.3 (or 2001:db8::cb01).
SpfMacroValues example_values(const char* client) {
    // The client has to be an address that parses, since the result is dereferenced at once. What
    // %{i}, %{v} and %{c} give is derived from this one value.
    const SpfAddress address = *spf_address_from_text(client);
    SpfMacroValues values;
    values.sender = "strong-bad@email.example.com";
    values.local_part = "strong-bad";
    values.sender_domain = "email.example.com";
    values.domain = "email.example.com";
    values.address_dotted = spf_address_dotted(address);
    values.address_kind = address.v4 ? "in-addr" : "ip6";
    values.helo = "mx.example.org";
    values.address_text = spf_address_text(address);
    return values;
}

struct Expansion {
    const char* client;
    const char* macro_string;
    const char* expanded;  // nullptr: not well formed for a domain-spec
};

// Rows such as %{l1r-} fix the order of the steps: split, reverse, then keep the rightmost parts.
// There strong-bad becomes strong, bad, then bad, strong, and the last part is strong; cutting
// first would give bad. A count above the number of parts, as in %{d4}, keeps them all.
TEST(SpfMacros, ExpandAsTheExamples) {
    const Expansion cases[] = {
        {"192.0.2.3", "%{s}", "strong-bad@email.example.com"},
        {"192.0.2.3", "%{o}", "email.example.com"},
        {"192.0.2.3", "%{d}", "email.example.com"},
        {"192.0.2.3", "%{d4}", "email.example.com"},
        {"192.0.2.3", "%{d3}", "email.example.com"},
        {"192.0.2.3", "%{d2}", "example.com"},
        {"192.0.2.3", "%{d1}", "com"},
        {"192.0.2.3", "%{dr}", "com.example.email"},
        {"192.0.2.3", "%{d2r}", "example.email"},
        {"192.0.2.3", "%{l}", "strong-bad"},
        {"192.0.2.3", "%{l-}", "strong.bad"},
        {"192.0.2.3", "%{lr}", "strong-bad"},
        {"192.0.2.3", "%{lr-}", "bad.strong"},
        {"192.0.2.3", "%{l1r-}", "strong"},
        {"192.0.2.3", "%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
        {"192.0.2.3", "%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
        {"192.0.2.3", "%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
        {"192.0.2.3", "%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", "3.2.0.192.in-addr.strong.lp._spf.example.com"},
        {"192.0.2.3", "%{d2}.trusted-domains.example.net", "example.com.trusted-domains.example.net"},
        {"2001:db8::cb01", "%{ir}.%{v}._spf.%{d2}",
         "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"},
        // Upper case letters are URL-escaped; %%, %_ and %- stand for "%", " " and "%20".
        {"192.0.2.3", "%{S}", "strong-bad%40email.example.com"},
        {"192.0.2.3", "%{L}%%%_%-", "strong-bad% %20"},
        {"192.0.2.3", "%{l+-}.%{h}", "strong.bad.mx.example.org"},
        {"192.0.2.3", "%{p}", "unknown"},
        // Out of grammar: an undefined letter, a zero digit, a lone %, letters of explanations only.
        {"192.0.2.3", "%{x}", nullptr},
        {"192.0.2.3", "%{d0}", nullptr},
        {"192.0.2.3", "%{d2", nullptr},
        {"192.0.2.3", "a%b", nullptr},
        {"192.0.2.3", "%", nullptr},
        {"192.0.2.3", "%{c}", nullptr},
        {"192.0.2.3", "%{r}", nullptr},
        {"192.0.2.3", "%{t}", nullptr},
        {"192.0.2.3", "%{d2/}x y", nullptr},
    };
    for (const Expansion& c : cases) {
        SCOPED_TRACE(c.macro_string);
        const auto expanded = expand_spf_macros(c.macro_string, example_values(c.client), SpfMacroPlace::domain_spec);
        // ASSERT_TRUE leaves the whole test on failure, so an empty result is not dereferenced;
        // later rows do not run then.
        if (c.expanded) {
            ASSERT_TRUE(expanded);
            EXPECT_EQ(*expanded, c.expanded);
        } else {
            EXPECT_FALSE(expanded);
        }
    }
}

// For an IPv6 client %{i} gives all 32 hex digits with dots between them, %{c} the short readable
// form.
TEST(SpfMacros, ExplanationsAlsoKnowTheClientAndSpaces) {
    const auto expanded = expand_spf_macros("%{c} is not %{i}", example_values("2001:db8::cb01"), SpfMacroPlace::explanation);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(*expanded, "2001:db8::cb01 is not 2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.b.0.1");
}

// A lone label fails with or without a final dot, and so does a last label of digits only. A spec
// ending in a macro, such as a%%, needs no top label.
TEST(SpfDomainSpecs, EndInAMacroOrATopLabel) {
    const struct {
        const char* spec;
        bool valid;
    } cases[] = {
        {"example.com", true},       {"example.com.", true},      {"%{d}", true},
        {"%{ir}.%{d2}", true},       {"foo.example.xn--zckzah", true}, {"foo:bar/baz.example.com", true},
        {"a%%", true},               {"museum", false},           {"museum.", false},
        {"abc.123", false},          {"example.-com", false},     {"example.com:8080", false},
        {"", false},                 {"%{d}.com}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(spf_domain_spec_valid(c.spec), c.valid) << c.spec;
}

// The name has 4 * 61 + 12 = 256 characters, 255 without its final dot, and DNS allows 253.
// Dropping one label with its dot leaves 194.
TEST(SpfQueryNames, LongNamesLoseLabelsOnTheLeft) {
    const std::string label(60, 'a');
    const std::string name = label + "." + label + "." + label + "." + label + ".example.com.";
    const auto asked = spf_query_name(name);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, label + "." + label + "." + label + ".example.com");
    // Shortening does not rescue an empty label or one of 64 characters, one above the DNS limit
    // of 63.
    EXPECT_FALSE(spf_query_name("a..example.com"));
    EXPECT_FALSE(spf_query_name(std::string(64, 'a') + ".example.com"));
}

}  // namespace
}  // namespace tarnwick
