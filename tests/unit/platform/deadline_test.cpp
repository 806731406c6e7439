// Steps with an end: every wait of the network layer and of outside programs
// gives up when the step's time is up, and an inner step never outlasts the outer.
#include "platform/deadline.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "common/limits.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"
#include "platform/program_output.hpp"

#include "../fixtures/socket_pair.hpp"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(StepDeadline, InnerStepsOnlyNarrow) {
    EXPECT_EQ(platform::deadline_remaining_ms(), -1);
    {
        const platform::StepDeadline outer(2);
        EXPECT_GT(platform::deadline_remaining_ms(), 1000);
        {
            const platform::StepDeadline wider(60);
            EXPECT_LE(platform::deadline_remaining_ms(), 2000);
            const platform::StepDeadline narrower(0);
            EXPECT_TRUE(platform::deadline_passed());
            EXPECT_EQ(platform::bounded_wait_ms(-1), 0);
        }
        EXPECT_FALSE(platform::deadline_passed());
        EXPECT_EQ(platform::bounded_wait_ms(10), 10);
    }
    EXPECT_EQ(platform::deadline_remaining_ms(), -1);
    EXPECT_EQ(platform::bounded_wait_ms(-1), -1);
}

// A silent peer ends a read, a whole reply and a write that the peer never
// takes, at the step's end instead of the process's line alarm.
TEST(StepDeadline, SilentPeerEndsTheWaitsInTime) {
    testing::SocketPair peer;
    const platform::StepDeadline step(1);
    const auto start = Clock::now();
    char line[limits::line_buffer];
    peer.peer_writes("250-first line of a reply that never ends\r\n");
    EXPECT_EQ(read_whole_reply(peer.near.get(), line, sizeof line), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(send_all(peer.near.get(), std::string(8 << 20, 'x')), -1);  // more than the socket holds
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(ProgramOutput, ProgramStillRunningAtTheEndIsKilled) {
    const char* const argv[] = {"/bin/sh", "-c", "echo first; exec sleep 60", nullptr};
    const auto start = Clock::now();
    const platform::StepDeadline step(1);
    platform::ProgramOutput output{argv};
    char line[64];
    ASSERT_TRUE(output.next_line(line, sizeof line));
    EXPECT_STREQ(line, "first\n");
    EXPECT_FALSE(output.next_line(line, sizeof line));
    EXPECT_EQ(output.finish(), -1);
    EXPECT_TRUE(output.timed_out());
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(ProgramOutput, ExitStatusOfAProgramThatEnds) {
    const char* const argv[] = {"/bin/sh", "-c", "printf 'a\\nbb'; exit 2", nullptr};
    platform::ProgramOutput output{argv};
    char line[64];
    ASSERT_TRUE(output.next_line(line, sizeof line));
    EXPECT_STREQ(line, "a\n");
    ASSERT_TRUE(output.next_line(line, sizeof line));
    EXPECT_STREQ(line, "bb");
    EXPECT_FALSE(output.next_line(line, sizeof line));
    EXPECT_EQ(output.finish(), 2);
    EXPECT_FALSE(output.timed_out());
    const char* const missing[] = {"/nonexistent/program", nullptr};
    platform::ProgramOutput none{missing};
    EXPECT_FALSE(none);
    EXPECT_EQ(none.finish(), -1);
}

}  // namespace
}  // namespace tarnwick
