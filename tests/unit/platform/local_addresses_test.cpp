/*
 * Checks is_own_or_special_address against fixed lists: loopback, 0.x, multicast, broadcast and
 * their IPv6 counterparts, including IPv4-mapped loopback, must give true. Ordinary addresses, a
 * host name and empty text must give false.
 */
#include "platform/local_addresses.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(OwnOrSpecialAddress, NeverAHostElsewhere) {
    for (const char* own : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "0.1.2.3", "224.0.0.1", "239.255.255.250",
                            "255.255.255.255", "::1", "::", "ff02::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(platform::is_own_or_special_address(own)) << own;
    for (const char* elsewhere : {"198.51.100.7", "2001:db8::25", "::ffff:198.51.100.7", "mx.example.test", ""})
        EXPECT_FALSE(platform::is_own_or_special_address(elsewhere)) << elsewhere;
}

}  // namespace
}  // namespace tarnwick
