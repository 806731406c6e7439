#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "scan/callback_cache.hpp"
#include "scan/keyed_hash.hpp"

namespace tarnwick {
namespace {

constexpr std::time_t start = 1'800'000'000;

TEST(CallbackCache, AWordIsKeptForItsTimeAndTheDomainInAnyCase) {
    CallbackCache cache;
    cache.keep("alice@B.test", CallbackWord::accepted, start);
    cache.keep("mallory@b.test", CallbackWord::refused, start);
    EXPECT_EQ(cache.find("alice@b.TEST", start + 1), CallbackWord::accepted);
    EXPECT_EQ(cache.find("Alice@b.test", start + 1), std::nullopt);  // a local part is the sender's own spelling
    EXPECT_EQ(cache.find("mallory@b.test", start + timeouts::callback_refused_keep_seconds - 1), CallbackWord::refused);
    EXPECT_EQ(cache.find("mallory@b.test", start + timeouts::callback_refused_keep_seconds), std::nullopt);
    EXPECT_EQ(cache.find("alice@b.test", start + timeouts::callback_accepted_keep_seconds - 1), CallbackWord::accepted);
    EXPECT_EQ(cache.find("alice@b.test", start + timeouts::callback_accepted_keep_seconds), std::nullopt);
    cache.keep("alice@b.test", CallbackWord::refused, start + 5);  // a newer word replaces the old
    EXPECT_EQ(cache.find("alice@b.test", start + 6), CallbackWord::refused);
}

TEST(CallbackCache, ItStaysBoundedAndWhatIsKeptShortestGoesFirst) {
    CallbackCache cache;
    cache.keep("old@keep.test", CallbackWord::accepted, start);
    const std::size_t many = limits::callback_cache_sets * limits::callback_cache_ways * 4;
    for (std::size_t n = 0; n < many; ++n)
        cache.keep("s" + std::to_string(n) + "@flood.test", CallbackWord::refused, start + 10);
    std::size_t found = 0;
    for (std::size_t n = 0; n < many; ++n)
        if (cache.find("s" + std::to_string(n) + "@flood.test", start + 11)) ++found;
    EXPECT_LE(found, limits::callback_cache_sets * limits::callback_cache_ways);
    EXPECT_GT(found, limits::callback_cache_sets * limits::callback_cache_ways / 2);
    EXPECT_EQ(cache.find("old@keep.test", start + 11), CallbackWord::accepted);  // it ends last of its set
}

TEST(CallbackCache, ProbesOfADomainAreCountedPerMinuteAcrossSessions) {
    CallbackCache cache;
    for (unsigned n = 0; n + 1 < limits::callback_probes_per_domain_minute; ++n)
        EXPECT_TRUE(cache.take_probe("busy.test", start));
    const pid_t child = fork();
    if (child == 0) _exit(cache.take_probe("BUSY.test", start + 1) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(cache.take_probe("busy.test", start + 2));  // the child's probe counted here
    EXPECT_TRUE(cache.take_probe("quiet.test", start + 2));
    EXPECT_TRUE(cache.take_probe("busy.test", start / 60 * 60 + 60));  // the next minute
}

// The published SipHash-2-4 vectors (key 00..0f, messages 00.., of length 0, 7, 8 and 15).
TEST(KeyedHash, IsSipHash) {
    const HashSecret secret{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    std::string message;
    for (char c = 0; c < 15; ++c) message += c;
    EXPECT_EQ(keyed_hash(secret, ""), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(keyed_hash(secret, message.substr(0, 7)), 0xab0200f58b01d137ull);
    EXPECT_EQ(keyed_hash(secret, message.substr(0, 8)), 0x93f5f5799a932462ull);
    EXPECT_EQ(keyed_hash(secret, message), 0xa129ca6149be45e5ull);
}

// Which senders share a place depends on a secret nobody outside knows: each
// start draws its own, and the same sender has other keys under other secrets.
TEST(KeyedHash, EachSecretGivesOtherKeys) {
    const auto first = HashSecret::from_kernel();
    const auto second = HashSecret::from_kernel();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->first == second->first && first->second == second->second);
    EXPECT_NE(CallbackCache(*first).sender_key("alice@b.test"), CallbackCache(*second).sender_key("alice@b.test"));
    const CallbackCache cache(*first);
    EXPECT_EQ(cache.sender_key("alice@b.test"), cache.sender_key("alice@B.Test"));
    EXPECT_NE(cache.sender_key("alice@b.test"), cache.sender_key("Alice@b.test"));
}

// Two domains are one only when their whole keys are: keys that agree in
// their upper half and in the slot they fall on still count apart.
TEST(CallbackCache, DomainKeysAreComparedWhole) {
    CallbackCache cache;
    const std::uint64_t first = 0x1234567800000001ull;
    const std::uint64_t second = first + limits::callback_domain_slots;  // the same slot, the same upper half
    for (unsigned n = 0; n < limits::callback_probes_per_domain_minute; ++n) EXPECT_TRUE(cache.take_probe_of(first, start));
    EXPECT_FALSE(cache.take_probe_of(first, start));
    EXPECT_TRUE(cache.take_probe_of(second, start));
}

}  // namespace
}  // namespace tarnwick
