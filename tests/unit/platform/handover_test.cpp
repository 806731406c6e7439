#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/descriptor_passing.hpp"
#include "platform/shared_claim.hpp"

namespace tarnwick {
namespace {

struct LocalPair {
    UniqueFd a, b;
    LocalPair() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        a.reset(ends[0]);
        b.reset(ends[1]);
    }
};

// The received descriptor is the same open file: what goes into the pipe
// through it comes out of the original.
TEST(DescriptorPassing, CarriesTheDescriptorAndTheBytes) {
    LocalPair link;
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    const int sent_value = 1;
    ASSERT_EQ(platform::send_descriptor(link.a.get(), write_end.get(), &sent_value, sizeof sent_value), 0);
    int value = 0;
    UniqueFd received;
    ASSERT_EQ(platform::receive_descriptor(link.b.get(), &value, sizeof value, received), 0);
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(received);
    EXPECT_NE(received.get(), write_end.get());
    ASSERT_EQ(write(received.get(), "x", 1), 1);
    char got = 0;
    ASSERT_EQ(read(read_end.get(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
}

TEST(DescriptorPassing, EndsAndMisshapenMessages) {
    {  // the giver went away
        LocalPair link;
        link.a.reset();
        int value = 0;
        UniqueFd received;
        EXPECT_EQ(platform::receive_descriptor(link.b.get(), &value, sizeof value, received), 1);
    }
    {  // bytes without a descriptor
        LocalPair link;
        const int sent_value = 7;
        ASSERT_EQ(send(link.a.get(), &sent_value, sizeof sent_value, 0), static_cast<ssize_t>(sizeof sent_value));
        int value = 0;
        UniqueFd received;
        EXPECT_EQ(platform::receive_descriptor(link.b.get(), &value, sizeof value, received), -1);
    }
    {  // the taker went away
        LocalPair link;
        link.b.reset();
        const int sent_value = 7;
        EXPECT_EQ(platform::send_descriptor(link.a.get(), 0, &sent_value, sizeof sent_value), -1);
    }
}

// Offered once, the thing goes to exactly one side: the taker's claim and
// the giver's withdrawal exclude each other, also across a fork.
TEST(SharedClaim, ClaimAndWithdrawalExcludeEachOther) {
    {
        platform::SharedClaim claim;
        ASSERT_TRUE(claim);
        EXPECT_FALSE(claim.claim());  // nothing offered yet
        claim.offer();
        EXPECT_TRUE(claim.claim());
        EXPECT_FALSE(claim.withdraw());
    }
    {
        platform::SharedClaim claim;
        claim.offer();
        EXPECT_TRUE(claim.withdraw());
        EXPECT_FALSE(claim.claim());
    }
    {
        platform::SharedClaim claim;
        claim.offer();
        const pid_t child = fork();
        if (child == 0) _exit(claim.claim() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 0);  // the child claimed it in shared memory
        EXPECT_FALSE(claim.withdraw());
    }
}

}  // namespace
}  // namespace tarnwick
