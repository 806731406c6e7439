#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "scan/callback_cache.hpp"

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

}  // namespace
}  // namespace tarnwick
