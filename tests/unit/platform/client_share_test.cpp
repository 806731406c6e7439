#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

#include "platform/client_key.hpp"
#include "platform/session_slots.hpp"

namespace tarnwick::platform {
namespace {

sockaddr_storage peer(const char* text) {
    sockaddr_storage address{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
        address.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr), 1) << text;
        address.ss_family = AF_INET6;
    }
    return address;
}

ClientKey key(const char* text) { return client_key(peer(text)); }

struct KeyCase {
    const char* first;
    const char* second;
    bool same_client;
    const char* text;  // the first's key as the trace names it
};

class ClientKeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ClientKeyTable, OneAddressOrOneSlash64IsOneClient) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(key(c.first) == key(c.second), c.same_client) << c.first << " " << c.second;
    EXPECT_EQ(client_key_text(key(c.first)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientKeyTable,
    ::testing::Values(KeyCase{"198.51.100.7", "198.51.100.7", true, "198.51.100.7"},
                      KeyCase{"198.51.100.7", "198.51.100.8", false, "198.51.100.7"},
                      // an IPv4 address mapped into IPv6 is that IPv4 address
                      KeyCase{"::ffff:198.51.100.7", "198.51.100.7", true, "198.51.100.7"},
                      // any two addresses of one /64 are one client, of two /64s two
                      KeyCase{"2001:db8:1:2::10", "2001:db8:1:2:ffff:1:2:3", true, "2001:db8:1:2::/64"},
                      KeyCase{"2001:db8:1:2::10", "2001:db8:1:3::10", false, "2001:db8:1:2::/64"},
                      // IPv4 keys never meet IPv6 networks, even those whose first bytes are zero
                      KeyCase{"::", "0.0.0.0", false, "::/64"},
                      KeyCase{"::c633:6407", "198.51.100.7", false, "::/64"}));

TEST(SessionSlots, PlacesServingOneClientAreCountedAndGivenBack) {
    SessionSlots slots;
    const ClientKey one = key("198.51.100.7"), same = key("::ffff:198.51.100.7"), other = key("2001:db8::1");
    int held[5];
    for (int& slot : held) slot = slots.take(one);
    const int other_slot = slots.take(other);
    EXPECT_EQ(slots.serving_for(one), 5);
    EXPECT_EQ(slots.serving_for(same), 5);
    EXPECT_EQ(slots.serving_for(key("2001:db8:0:0:9::9")), 1);
    EXPECT_EQ(slots.serving_for(key("198.51.100.8")), 0);
    slots.release(held[0]);  // done with its client: no longer counted
    EXPECT_EQ(slots.serving_for(one), 4);
    slots.free(held[1]);  // reaped, however it ended
    EXPECT_EQ(slots.serving_for(one), 3);
    // a freed place taken by another client counts for that client alone
    const int reused = slots.take(other);
    EXPECT_EQ(reused, held[1]);
    EXPECT_EQ(slots.serving_for(one), 3);
    EXPECT_EQ(slots.serving_for(other), 2);
    EXPECT_EQ(slots.serving(), 5);
    slots.free(held[0]);
    slots.free(other_slot);
    EXPECT_EQ(slots.serving_for(other), 1);
}

}  // namespace
}  // namespace tarnwick::platform
