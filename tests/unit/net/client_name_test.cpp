/*
 * Checks how a client address becomes the name asked for in a reverse DNS query, and that text
 * which is no address, or a lookup not started, gives an empty name.
 */
#include "net/client_name.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ClientName, ReverseQueryNames) {
    // IPv4 turns its four numbers round. IPv6 is first written out to 32 hex digits, so a last
    // group of 0010 begins the query as 0.1.0.0.
    const struct {
        const char* address;
        const char* query;
    } cases[] = {
        {"198.19.0.10", "10.0.19.198.in-addr.arpa"},
        {"8.8.4.4", "4.4.8.8.in-addr.arpa"},
        {"fd00:19::10", "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.9.1.0.0.0.0.d.f.ip6.arpa"},
        {"2001:db8::abcd", "d.c.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
        {"::ffff:198.19.0.10", "10.0.19.198.in-addr.arpa"},  // an IPv4 client seen over IPv6
        {"", ""},
        {"client.test", ""},
        {"198.19.0.300", ""},
        {"10.0.19.198.in-addr.arpa", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reverse_query_name(c.address), c.query) << c.address;
}

// No text that is no address is ever looked up.
TEST(ClientName, NoAddressHasNoName) {
    EXPECT_EQ(confirmed_reverse_name("client.test"), "");
    EXPECT_EQ(confirmed_reverse_name(""), "");
}

TEST(ClientName, NoLookupStartedGivesNoName) {
    ClientNameLookup lookup;
    EXPECT_FALSE(lookup.started());
    EXPECT_EQ(lookup.name(), "");
}

}  // namespace
}  // namespace tarnwick
