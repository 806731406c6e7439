#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/client_key.hpp"
#include "policy/client_rates.hpp"

namespace tarnwick {
namespace {

constexpr std::time_t start = 1'800'000'000;

using platform::ClientKey;

sockaddr_storage ipv4_peer(std::uint32_t address) {
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(peer).sin_addr.s_addr = htonl(address);
    return peer;
}

ClientKey v4(std::uint32_t address) { return platform::client_key(ipv4_peer(address)); }

// The key of the /64 whose top bits are network (host order).
ClientKey v6(std::uint64_t network) {
    sockaddr_storage peer{};
    peer.ss_family = AF_INET6;
    for (int index = 0; index < 8; ++index)
        reinterpret_cast<sockaddr_in6&>(peer).sin6_addr.s6_addr[index] =
            static_cast<unsigned char>(network >> (56 - 8 * index));
    return platform::client_key(peer);
}

ClientKey key_of(const char* text) {
    sockaddr_storage peer{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(peer).sin_addr) == 1) {
        peer.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr), 1) << text;
        peer.ss_family = AF_INET6;
    }
    return platform::client_key(peer);
}

// An IPv4 client is its address (also as an IPv4-mapped IPv6 address), an
// IPv6 client its /64.
TEST(ClientKey, AddressOrSlash64) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::c000:201", "192.0.2.1", false},  // an IPv6 /64 whose bits hold the IPv4 number is no IPv4 client
    };
    for (const auto& c : cases) EXPECT_EQ(key_of(c.a) == key_of(c.b), c.same) << c.a << " " << c.b;
}

// The limit holds for a minute from the first count; then the client starts anew.
TEST(ClientRates, CountsWithinTheMinute) {
    ClientRates rates;
    const ClientKey client = v4(0xc0000201);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rates.take(client, 3, start + i));
    EXPECT_FALSE(rates.take(client, 3, start + 10));
    EXPECT_FALSE(rates.take(client, 3, start + 59));
    EXPECT_EQ(rates.count_of(client, start + 59), 3u);  // a refusal counts nothing
    EXPECT_TRUE(rates.take(client, 3, start + 60));
    EXPECT_EQ(rates.count_of(client, start + 60), 1u);
    // Another client, the same number as IPv6 and no limit are all apart.
    EXPECT_TRUE(rates.take(v4(0xc0000202), 3, start + 59));
    EXPECT_TRUE(rates.take(v6(0xc0000201), 1, start + 59));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rates.take(client, 0, start + 60));
    EXPECT_EQ(rates.count_of(client, start + 60), 1u);
    // A clock set back makes the table forget, never refuse.
    EXPECT_TRUE(rates.take(client, 1, start - 100));
}

// A flood of new addresses never refuses one of them, keeps the table at
// its size, and a client seen again afterwards has its limit exactly.
TEST(ClientRates, FloodStaysBounded) {
    ClientRates rates;
    const ClientKey client = v4(0x0a000001);
    EXPECT_TRUE(rates.take(client, 5, start));
    std::size_t refused = 0;
    for (std::uint32_t address = 0; address < 10'000; ++address)
        if (!rates.take(v4(0xcb000000 + address), 1, start + 1)) ++refused;
    EXPECT_EQ(refused, 0u);
    EXPECT_LE(rates.live_entries(start + 1), ClientRates::entries);
    EXPECT_GT(rates.live_entries(start + 1), ClientRates::entries / 2);
    // Each of the flood counted at most its one, wherever it still is.
    for (std::uint32_t address = 0; address < 10'000; ++address)
        ASSERT_LE(rates.count_of(v4(0xcb000000 + address), start + 1), 1u);
    // The client, forgotten or not, is never over its limit wrongly and is held to it.
    const unsigned counted = rates.count_of(client, start + 2);
    EXPECT_LE(counted, 1u);
    for (unsigned i = counted; i < 5; ++i) EXPECT_TRUE(rates.take(client, 5, start + 2));
    EXPECT_FALSE(rates.take(client, 5, start + 2));
    // Once the flood's minute has passed, its entries are free again.
    EXPECT_EQ(rates.live_entries(start + 2 + 60), 0u);
    for (unsigned i = 0; i < 5; ++i) EXPECT_TRUE(rates.take(client, 5, start + 70));
    EXPECT_FALSE(rates.take(client, 5, start + 70));
}

// Two processes counting one client at once lose no count and pass no limit.
TEST(ClientRates, TwoProcessesCountTogether) {
    ClientRates rates;
    ASSERT_TRUE(rates.shared());
    const ClientKey client = v4(0xc6336401);
    constexpr unsigned limit = 3000;
    constexpr int each = 2000;
    ASSERT_TRUE(rates.take(client, limit, start));  // the entry is the client's before the race
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int taken = 0;
            for (int i = 0; i < each; ++i) taken += rates.take(client, limit, start + 1) ? 1 : 0;
            _exit(taken == each ? 0 : taken < 256 ? taken + 1 : 255);
        }
    }
    int admitted_children = 0;
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) ++admitted_children;
    }
    // 1 + 2 × 2000 tries against 3000: exactly 2999 more were let through.
    EXPECT_EQ(rates.count_of(client, start + 1), limit);
    EXPECT_FALSE(rates.take(client, limit, start + 1));
    EXPECT_LE(admitted_children, 1);
}

// A process killed while it counts leaves nothing held: the others count on.
TEST(ClientRates, KilledCounterLocksNothing) {
    ClientRates rates;
    const ClientKey client = v4(0xc0000263);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        (void)write(ready[1], "x", 1);
        for (std::uint32_t round = 0;; ++round) {
            (void)rates.take(client, limits::rate_most, start + (round / 1000) % 2);
            (void)rates.take(v4(0x0b000000 + round % 100000), 1, start);
        }
    }
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    usleep(20000);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // A minute later every entry is free, whatever state the child left.
    const std::time_t later = start + 120;
    EXPECT_EQ(rates.live_entries(later), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rates.take(client, 4, later));
    EXPECT_FALSE(rates.take(client, 4, later));
    EXPECT_EQ(rates.count_of(client, later), 4u);
}

}  // namespace
}  // namespace tarnwick
