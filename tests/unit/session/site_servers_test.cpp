// The site's own mail servers, to which no TLS passes through: the further
// addresses of the operator's setting and the relay domains' listed servers.
// The DNS part (the relay domains' exchangers) runs in the virtual appliance.
#include "session/site_servers.hpp"

#include <gtest/gtest.h>

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

class SiteServers : public testing::TempDirTest {};

TEST_F(SiteServers, TheSettingNamesAddressesAndNetworksOfBothFamilies) {
    // Besides the entries, the file holds lines and characters to pass over: a comment, an empty
    // line, blanks around a network and a CR before the line end.
    const std::string file = write("site_servers", "# the site's other addresses\n198.18.3.25\n\n 198.18.4.0/24 \r\n"
                                                   "fd00:18::/64\n10.0.0.0/7\n");
    // The empty list only says that no line was wrong. The entries stay behind the call, where
    // site_server_reason finds them.
    EXPECT_EQ(read_site_servers_from(file.c_str()), std::vector<std::string>{});
    for (const char* site : {"198.18.3.25", "198.18.4.200", "fd00:18::3:25", "11.255.0.1", "::ffff:198.18.3.25"})
        EXPECT_NE(site_server_reason({}, site), "") << site;
    for (const char* other : {"198.18.3.26", "198.18.5.1", "fd00:19::1", "12.0.0.1", "::ffff:198.18.3.1"})
        EXPECT_EQ(site_server_reason({}, other), "") << other;
}

TEST_F(SiteServers, AWrongLineIsSaidAndNoServerIsTakenForNone) {
    for (const char* wrong : {"198.18.3", "198.18.3.25/33", "fd00::/129", "198.18.3.25 198.18.3.26", "mx.example.test",
                              "198.18.3.0/", "198.18.3.0/+8"}) {
        const std::string file = write("site_servers", std::string("198.18.3.25\n") + wrong + "\n");
        const auto problems = read_site_servers_from(file.c_str());
        ASSERT_EQ(problems.size(), 1u) << wrong;
        EXPECT_NE(problems[0].find("line 2"), std::string::npos) << problems[0];
        // No line names this address, yet it gets a reason: after a wrong line it counts as one of
        // the site's.
        EXPECT_NE(site_server_reason({}, "203.0.113.9"), "") << wrong;
    }
    // A missing file is no problem, and reading it clears the state the wrong lines left.
    EXPECT_EQ(read_site_servers_from((dir / "missing").c_str()), std::vector<std::string>{});
    EXPECT_EQ(site_server_reason({}, "203.0.113.9"), "");
}

TEST_F(SiteServers, AListedServerIsOneOfTheSitesAsItsConnectionReadsIt) {
    // Empties the setting first, so that entries from an earlier read cannot answer for the listed
    // domains.
    read_site_servers_from((dir / "missing").c_str());
    const std::vector<RelayDomain> domains = {{"example.test", "198.18.2.25"}, {"other.test", "fd00:18::2:25"}};
    EXPECT_EQ(site_server_reason(domains, "198.18.2.25"), "it is the listed server of example.test");
    // The address is spelled differently from the listed one, so the match cannot be one of plain
    // text.
    EXPECT_EQ(site_server_reason(domains, "fd00:18:0::2:25"), "it is the listed server of other.test");
}

}  // namespace
}  // namespace tarnwick
