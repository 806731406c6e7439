/*
 * Tests the relay decisions at three levels: one client against one network entry, a client
 * against a table of entries, and a recipient's domain against the domain table. The network cases
 * run as a parameterised suite, while the other tests build small tables on the spot. Domain
 * matching also rewrites the caller's address, so the last test checks the string as well as the
 * returned entry.
 */
#include "policy/relay_control.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct IpCase {
    // Given as address, mask and prefix; a case with only two values is an IPv4 line.
    RelayIp entry;
    const char* client;
    int allowed;
};

class RelayIpTable : public ::testing::TestWithParam<IpCase> {};

TEST_P(RelayIpTable, NetworkMatch) {
    EXPECT_EQ(relay_ip_match(GetParam().client, GetParam().entry), GetParam().allowed);
}

// A mask that cannot be read acts as a full one, so only the very same address matches. The /47
// case shows the bit count: the third groups 1 and 0 differ only in bit 48, which a 47-bit prefix
// leaves out, so the client matches.
INSTANTIATE_TEST_SUITE_P(Cases, RelayIpTable,
                         ::testing::Values(IpCase{{"10.1.0.0", "255.255.0.0"}, "10.1.2.3", 1},
                                           IpCase{{"10.1.0.0", "255.255.0.0"}, "10.2.0.1", 0},
                                           IpCase{{"0.0.0.0", "0.0.0.0"}, "203.0.113.9", 1},
                                           IpCase{{"10.1.2.3", "not-a-mask"}, "10.1.2.3", 1},
                                           IpCase{{"10.1.2.3", "not-a-mask"}, "10.1.2.4", 0},
                                           // IPv6 networks match IPv6 clients only, IPv4 lines IPv4 clients only
                                           IpCase{{"2001:db8:1::", "", 48}, "2001:db8:1:ff::7", 1},
                                           IpCase{{"2001:db8:1::", "", 48}, "2001:db8:2::7", 0},
                                           IpCase{{"2001:db8:1::", "", 47}, "2001:db8:0:1::7", 1},
                                           IpCase{{"2001:db8::1", "", 128}, "2001:db8::1", 1},
                                           IpCase{{"2001:db8::1", "", 128}, "2001:db8::2", 0},
                                           IpCase{{"::", "", 0}, "fd00:19::10", 1},
                                           IpCase{{"::", "", 0}, "10.1.2.3", 0},
                                           IpCase{{"0.0.0.0", "0.0.0.0"}, "fd00:19::10", 0}));

TEST(RelayAllowed, FirstMatchingEntryOrNone) {
    const std::vector<RelayIp> table{{"10.1.0.0", "255.255.0.0"}, {"198.19.0.0", "255.255.255.0"}};
    EXPECT_EQ(relay_allowed(table, "198.19.0.10"), 1);
    EXPECT_EQ(relay_allowed(table, "198.20.0.10"), 0);
    // An empty table allows nobody.
    EXPECT_EQ(relay_allowed({}, "10.1.2.3"), 0);
}

TEST(MatchRelayDomain, WholeDomainWithoutRegardToCase) {
    const std::vector<RelayDomain> table{{"Example.Test", "198.18.2.25"}, {"other.test", "198.18.3.25"}};
    std::string address = "user@EXAMPLE.test";
    const RelayDomain* entry = match_relay_domain(table, address);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->server, "198.18.2.25");
    // The domain takes the table's spelling while the local part is untouched, which is why the
    // address is passed as a string that can change.
    EXPECT_EQ(address, "user@Example.Test");
    // A subdomain is a different domain and needs its own entry.
    std::string sub = "user@mail.example.test";
    EXPECT_EQ(match_relay_domain(table, sub), nullptr);
    std::string local_only = "postmaster";
    EXPECT_EQ(match_relay_domain(table, local_only), nullptr);
}

}  // namespace
}  // namespace tarnwick
