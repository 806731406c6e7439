#include "platform/child_answer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnwick::platform {
namespace {

std::string echo(const std::string& argument) { return "answer to " + argument; }

std::string never_ending(const std::string&) {
    for (;;) pause();
}

// Whether the descriptor named by the argument is open in the child.
std::string descriptor_state(const std::string& argument) {
    return fcntl(std::stoi(argument), F_GETFD) >= 0 ? "open" : "closed";
}

TEST(ChildAnswer, TheAnswerComesBackWhole) {
    ChildAnswer child;
    ASSERT_TRUE(child.start(echo, "the question", 10));
    EXPECT_EQ(child.take(100), "answer to the question");
    EXPECT_EQ(child.take(100), std::nullopt);  // taken once; the child is gone
}

TEST(ChildAnswer, AnAnswerPastTheLimitIsNone) {
    ChildAnswer child;
    ASSERT_TRUE(child.start(echo, std::string(200, 'q'), 10));
    EXPECT_EQ(child.take(100), std::nullopt);
}

// A child still at work when its time is up gives no answer; it is killed
// and reaped, so the caller goes on.
TEST(ChildAnswer, NoAnswerInTimeIsNone) {
    ChildAnswer child;
    ASSERT_TRUE(child.start(never_ending, "", 1));
    EXPECT_EQ(child.take(100), std::nullopt);
}

// The child holds none of its parent's connections.
TEST(ChildAnswer, TheChildHoldsNoneOfTheParentsDescriptors) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ChildAnswer child;
    ASSERT_TRUE(child.start(descriptor_state, std::to_string(ends[1]), 10));
    EXPECT_EQ(child.take(100), "closed");
    ChildAnswer standard;
    ASSERT_TRUE(standard.start(descriptor_state, "2", 10));
    EXPECT_EQ(standard.take(100), "open");
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
}  // namespace tarnwick::platform
