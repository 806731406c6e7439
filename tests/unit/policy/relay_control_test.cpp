/*
 * Checks who may relay and where mail for a domain goes. Client addresses are matched first
 * against single entries, then against a table, and last through an object that reads its table
 * from a file in a directory and keeps it between questions. Recipient domains are looked up in a
 * table of their own, which also settles the spelling of the address. The file test is one
 * sequence: its read counts add up from step to step, so a question added or moved there can
 * change the later numbers.
 */
#include "policy/relay_control.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"
#include "policy/relay_networks.hpp"

namespace tarnwick {
namespace {

struct IpCase {
    // Address, mask, then a prefix length that the IPv4 entries leave out; IPv6 entries keep the
    // mask empty.
    RelayIp entry;
    const char* client;
    int allowed;
};

class RelayIpTable : public ::testing::TestWithParam<IpCase> {};

TEST_P(RelayIpTable, NetworkMatch) {
    EXPECT_EQ(relay_ip_match(GetParam().client, GetParam().entry), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayIpTable,
                         ::testing::Values(IpCase{{"10.1.0.0", "255.255.0.0"}, "10.1.2.3", 1},
                                           IpCase{{"10.1.0.0", "255.255.0.0"}, "10.2.0.1", 0},
                                           IpCase{{"0.0.0.0", "0.0.0.0"}, "203.0.113.9", 1},
                                           IpCase{{"10.1.2.3", "not-a-mask"}, "10.1.2.3", 1},
                                           IpCase{{"10.1.2.3", "not-a-mask"}, "10.1.2.4", 0},
                                           // Only four decimal numbers make a mask: "0", "24" and
                                           // "255.255.255" match the address alone.
                                           IpCase{{"x", "0"}, "203.0.113.9", 0},
                                           IpCase{{"192.0.2.1", "24"}, "10.0.0.24", 0},
                                           IpCase{{"192.0.2.1", "24"}, "192.0.2.1", 1},
                                           IpCase{{"10.1.2.3", "255.255.255"}, "10.1.9.3", 0},
                                           IpCase{{"10.1.2.3", "0x0.0.0.0"}, "10.9.9.9", 0},
                                           IpCase{{"10.1.2.3", "255.255.255.000"}, "10.1.2.77", 1},
                                           // a mask that is not contiguous compares the bits it has
                                           IpCase{{"10.1.2.3", "255.0.255.0"}, "10.7.2.9", 1},
                                           IpCase{{"10.1.2.3", "255.0.255.0"}, "10.7.3.3", 0},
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
    // Only the second entry covers this client, so the search has to go on past a miss.
    EXPECT_EQ(relay_allowed(table, "198.19.0.10"), 1);
    EXPECT_EQ(relay_allowed(table, "198.20.0.10"), 0);
    EXPECT_EQ(relay_allowed({}, "10.1.2.3"), 0);
}

TEST(MatchRelayDomain, WholeDomainWithoutRegardToCase) {
    const std::vector<RelayDomain> table{{"Example.Test", "198.18.2.25"}, {"other.test", "198.18.3.25"}};
    // Not const, because a match rewrites the address in place.
    std::string address = "user@EXAMPLE.test";
    const RelayDomain* entry = match_relay_domain(table, address);
    // Stops the test here on a null result, before the entry is dereferenced.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->server, "198.18.2.25");
    // The domain takes the table's spelling; the local part stays as written.
    EXPECT_EQ(address, "user@Example.Test");
    // An entry does not cover the subdomains below it.
    std::string sub = "user@mail.example.test";
    EXPECT_EQ(match_relay_domain(table, sub), nullptr);
    // The domain follows the last at-sign: a quoted local part may hold one.
    std::string quoted = "\"x@example.test\"@evil.test";
    EXPECT_EQ(match_relay_domain(table, quoted), nullptr);
    // Without an at-sign there is no domain to look up.
    std::string local_only = "postmaster";
    EXPECT_EQ(match_relay_domain(table, local_only), nullptr);
}

using RelayNetworksDir = testing::TempDirTest;

// The daemon asks at connections: the file is read again only when it changed.
TEST_F(RelayNetworksDir, ReadAgainOnlyWhenTheFileChanged) {
    RelayNetworks networks(dir.c_str());
    EXPECT_FALSE(networks.allows("198.19.0.10"));  // no file: nobody relays
    EXPECT_FALSE(networks.allows("198.19.0.10"));
    // Finding no file counts as a read, and that result is kept too: two questions, one read.
    EXPECT_EQ(networks.reads(), 1);
    write("smtp_relay_ip", "198.19.0.0 255.255.255.0\nfd00:19::/64\n");
    EXPECT_TRUE(networks.allows("198.19.0.10"));
    EXPECT_TRUE(networks.allows("fd00:19::11"));
    EXPECT_FALSE(networks.allows("198.20.0.10"));
    // Three questions since the file appeared cost a single read.
    EXPECT_EQ(networks.reads(), 2);
    write("smtp_relay_ip", "10.0.0.0 255.0.0.0\n");  // another size
    EXPECT_FALSE(networks.allows("198.19.0.10"));
    EXPECT_TRUE(networks.allows("10.1.2.3"));
    const auto next = dir / "next";
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // rename puts it in place.
    std::ofstream(next) << "198.0.0.0 255.0.0.0\n";  // the same size, another file
    std::filesystem::rename(next, dir / "smtp_relay_ip");
    EXPECT_TRUE(networks.allows("198.19.0.10"));
    // One read each for the missing file, the two writes and the rename.
    EXPECT_EQ(networks.reads(), 4);
    std::filesystem::remove(dir / "smtp_relay_ip");
    EXPECT_FALSE(networks.allows("198.19.0.10"));
    // Removal counts as a change: the networks read earlier do not outlive their file.
    EXPECT_EQ(networks.reads(), 5);
}

}  // namespace
}  // namespace tarnwick
