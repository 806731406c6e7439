/*
 * Checks the text and the process ending of each diagnostic level, and the panics and contents of
 * the checked memory functions. Calls that print or end the process run in a child, whose standard
 * error and exit state are then compared, so a panic does not take the test program down. The
 * memory misuse table relies on the same panic format that the diagnostics tests establish.
 */
#include "support/diag.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "../fixtures/child_run.hpp"
#include "support/mymalloc.hpp"

namespace tarnwick {
namespace {

using testing::run_in_child;

// diag_vprint takes a va_list, so this wrapper turns ordinary arguments into one and ends it in
// the same function, as the language requires.
void print_at(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    diag_vprint(level, format, ap);
    va_end(ap);
}

// Control characters inside the message become question marks, so one message stays one line; the
// closing newline is added afterwards. The info level carries no level word.
TEST(Diagnostics, OutputFormOfEachLevel) {
    EXPECT_EQ(run_in_child([] { diag_warn("tab\there"); }).error_output, "unknown: warning: tab?here\n");
    EXPECT_EQ(run_in_child([] { diag_info("plain %d", 7); }).error_output, "unknown: plain 7\n");
    EXPECT_EQ(run_in_child([] { print_at(diag_level_error, "line\nfeed"); }).error_output, "unknown: error: line?feed\n");
}

TEST(Diagnostics, PercentMIsTheErrorOfTheCall) {
    const auto run = run_in_child([] {
        // Set right before the call, since any library call in between could change errno. The
        // doubled percent must come out as a literal "%m" and not as a second error text.
        errno = ENOENT;
        diag_warn("open: %m, kept: %%m");
    });
    EXPECT_EQ(run.error_output, std::string("unknown: warning: open: ") + std::strerror(ENOENT) + ", kept: %m\n");
}

TEST(Diagnostics, LongMessageReachesStandardErrorWhole) {
    // Long enough to show that the message is not cut to a small fixed buffer.
    const std::string text(10000, 'x');
    EXPECT_EQ(run_in_child([&] { diag_warn("%s", text.c_str()); }).error_output, "unknown: warning: " + text + "\n");
}

TEST(Diagnostics, FatalExitsWithOneAndPanicAborts) {
    const auto fatal = run_in_child([] {
        errno = ENOMEM;
        diag_fatal("no room: %m");
    });
    EXPECT_TRUE(fatal.exited_with(1));
    EXPECT_EQ(fatal.error_output, std::string("unknown: fatal: no room: ") + std::strerror(ENOMEM) + "\n");
    const auto panic = run_in_child([] { diag_panic("broken %s", "rule"); });
    EXPECT_TRUE(panic.aborted());
    EXPECT_EQ(panic.error_output, "unknown: panic: broken rule\n");
}

// A misuse of checked memory: the panic's text.
struct MemoryMisuse {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*misuse)();
    // Without the "unknown: panic: " prefix and the newline, which the test adds.
    const char* message;
};

class CheckedMemoryMisuse : public ::testing::TestWithParam<MemoryMisuse> {};

TEST_P(CheckedMemoryMisuse, Panics) {
    const auto run = run_in_child(GetParam().misuse);
    EXPECT_TRUE(run.aborted());
    EXPECT_EQ(run.error_output, std::string("unknown: panic: ") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedMemoryMisuse,
    ::testing::Values(
        MemoryMisuse{"zero_length", [] { mymalloc(0); }, "mymalloc: requested length 0"},
        MemoryMisuse{"negative_length", [] { mymalloc(-1); }, "mymalloc: requested length -1"},
        MemoryMisuse{"realloc_to_zero", [] { myrealloc(mymalloc(4), 0); }, "myrealloc: requested length 0"},
        MemoryMisuse{"free_null", [] { myfree(nullptr); }, "myfree: null pointer input"},
        MemoryMisuse{"broken_guard",
                     [] {
                         void* block = mymalloc(8);
                         // Index -2 in 32-bit words is 8 bytes before the data. Overwriting it
                         // makes myfree panic instead of releasing the block.
                         static_cast<std::uint32_t*>(block)[-2] = 0;  // the guard word in front of the data
                         myfree(block);
                     },
                     "myfree: corrupt or unallocated memory block"},
        MemoryMisuse{"realloc_unallocated",
                     [] {
                         // Pointing at element 2 leaves two zeroed longs in front, so the look at
                         // the block header reads inside the array and finds no valid guard.
                         static long plain[4] = {};
                         myrealloc(&plain[2], 8);
                     },
                     "myrealloc: corrupt or unallocated memory block"},
        MemoryMisuse{"strdup_null", [] { mystrdup(nullptr); }, "mystrdup: null pointer argument"},
        MemoryMisuse{"strndup_null", [] { mystrndup(nullptr, 3); }, "mystrndup: null pointer argument"},
        MemoryMisuse{"memdup_null", [] { mymemdup(nullptr, 3); }, "mymemdup: null pointer argument"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CheckedMemory, NewBytesAreFilledWith0xFF) {
    auto* one = static_cast<unsigned char*>(mymalloc(1));
    EXPECT_EQ(one[0], 0xFF);
    myfree(one);
    auto* block = static_cast<unsigned char*>(mymalloc(10));
    for (int i = 0; i < 10; ++i) block[i] = static_cast<unsigned char>(i);
    // The block may move, so the old pointer is replaced. Growing from 10 to 20 bytes keeps bytes
    // 0 to 9 and fills 10 to 19 with 0xFF.
    block = static_cast<unsigned char*>(myrealloc(block, 20));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], i);
    for (int i = 10; i < 20; ++i) EXPECT_EQ(block[i], 0xFF);
    myfree(block);
}

TEST(CheckedMemory, Copies) {
    // The length is an upper bound: the copy reads as "abc" because a zero byte ends it before 7,
    // while a limit of 2 cuts "abcdef" to a terminated "ab".
    char* copy = mystrndup("abc\0def", 7);
    EXPECT_STREQ(copy, "abc");
    myfree(copy);
    copy = mystrndup("abcdef", 2);
    EXPECT_STREQ(copy, "ab");
    myfree(copy);
    copy = mystrdup("text");
    EXPECT_STREQ(copy, "text");
    myfree(copy);
    auto* bytes = static_cast<char*>(mymemdup("a\0b", 3));
    // Compared by length, as a string comparison would stop at the zero byte in the middle.
    EXPECT_EQ(std::string(bytes, 3), std::string("a\0b", 3));
    myfree(bytes);
}

}  // namespace
}  // namespace tarnwick
