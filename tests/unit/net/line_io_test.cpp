/*
 * Exercises line reading, line sending and the splice over socket pairs: the test plays the peer
 * on one end and gives the near descriptor to the code under test. Bytes that arrive beyond one
 * line wait for the next read_line on that descriptor, which several tests rely on. A splice takes
 * two pairs, one for each side. The command text checks at the end need no socket.
 */
#include "net/line_io.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "../fixtures/socket_pair.hpp"

namespace tarnwick {
namespace {

using testing::SocketPair;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ReadCase {
    const char* name;
    std::string sent;
    std::string expected_line;
};

class ReadLineTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadLineTable, ReturnsTheLineAsTheRulesKeepIt) {
    SocketPair pair;
    pair.peer_writes(GetParam().sent);
    char buffer[4096];
    const int length = read_line(pair.near.get(), buffer, sizeof buffer);
    EXPECT_EQ(length, static_cast<int>(GetParam().expected_line.size()));
    // Built from the returned length, not up to the first zero byte, so that nul_byte_counted
    // compares all three bytes.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), GetParam().expected_line);
}

// CR LF ends a line and is removed; a bare LF ends it too but stays in the text. Any other CR is
// data, so ".\r\r\n" loses only its last two bytes and gives ".\r", not a lone dot.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTable,
    ::testing::Values(ReadCase{"crlf_removed", "abcdef\r\nrest", "abcdef"},
                      ReadCase{"empty_line", "\r\n", ""},
                      ReadCase{"bare_lf_kept_last", "abcdef\nrest", "abcdef\n"},
                      ReadCase{"cr_inside_kept", "A\rB\r\n", "A\rB"},
                      ReadCase{"double_cr_then_lf", ".\r\r\n", ".\r"},
                      ReadCase{"nul_byte_counted", std::string("a\0b\r\n", 5), std::string("a\0b", 3)}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A piece stops 100 bytes short of the 4096 byte buffer: 3996 first, then the other 1004 without
// their CR LF.
TEST(ReadLine, LongLineComesInPiecesOfTheKeptLength) {
    SocketPair pair;
    pair.peer_writes(std::string(5000, 'x') + "\r\n");
    char buffer[4096];
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), 3996);
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), 1004);
}

TEST(ReadLine, PartialLineThenEndOfStream) {
    SocketPair pair;
    pair.peer_writes("half");
    pair.peer_closes();
    char buffer[4096];
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "half");
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), -1);
}

// Unlike "half" above, which is still delivered at the end of the stream, text ending in a lone CR
// is dropped and the first call already gives -1.
TEST(ReadLine, CarriageReturnAsLastByteLosesTheLine) {
    SocketPair pair;
    pair.peer_writes("abc\r");
    pair.peer_closes();
    char buffer[4096];
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), -1);
}

TEST(ReadLine, LinesComeOneAtATimeFromWhatArrivedTogether) {
    SocketPair pair;
    pair.peer_writes("one\r\ntwo\nthree\r\n");
    char buffer[4096];
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), 3);
    EXPECT_TRUE(input_pending(pair.near.get()));
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "two\n");
    EXPECT_EQ(read_line(pair.near.get(), buffer, sizeof buffer), 5);
    EXPECT_FALSE(input_pending(pair.near.get()));
}

TEST(ReadLine, InputOfAClosedDescriptorNeverReachesItsSuccessor) {
    char buffer[4096];
    int reused;
    {
        SocketPair first;
        first.peer_writes("read\r\nleft over\r\n");
        EXPECT_EQ(read_line(first.near.get(), buffer, sizeof buffer), 4);
        reused = first.near.get();
    }
    SocketPair second;
    // The system hands out the lowest free descriptor number, so the second pair should get the
    // first one's. Without the same number, the check for "left over" below would prove nothing.
    ASSERT_EQ(second.near.get(), reused);
    second.peer_writes("fresh\r\n");
    EXPECT_EQ(read_line(second.near.get(), buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "fresh");
}

TEST(SendLine, SendsTextWithSuffixEvenBeyondTheLineBuffer) {
    SocketPair pair;
    const std::string long_text(6000, 'y');
    EXPECT_EQ(send_line_raw(pair.near.get(), long_text, "\r\n"), 0);
    EXPECT_EQ(send_line(pair.near.get(), "250 %s", "ok"), 0);
    EXPECT_EQ(pair.peer_reads(), long_text + "\r\n250 ok\r\n");
}

// Writing to a closed peer raises SIGPIPE by default, which would end the test program before the
// check; the failure has to come back as -1.
TEST(SendLine, FailsOnAClosedPeerWithoutSignal) {
    SocketPair pair;
    pair.peer_closes();
    EXPECT_EQ(send_line(pair.near.get(), "QUIT"), -1);
}

// A splice carries the bytes both ways unchanged until a side ends, and
// keeps to both its bounds: silence on both sides, and its total time
// however the bytes trickle (the product's bounds are far larger; the
// logic is the same).
TEST(Splice, CarriesBothWaysUntilASideEnds) {
    SocketPair client, server;
    server.peer_writes("220 go ahead\r\n");
    client.peer_writes_then_ends("\x16\x03\x01 hello");
    const SpliceCounts counts = splice_connections(client.near.get(), server.near.get(), 5, 60);
    EXPECT_STREQ(counts.ended_by, "the first side ended");
    // Three bytes, a space and "hello" make 9; the other way, 12 characters and CR LF make 14.
    EXPECT_EQ(counts.from_first, 9u);
    EXPECT_EQ(counts.from_second, 14u);
    EXPECT_EQ(server.peer_reads(), "\x16\x03\x01 hello");
    EXPECT_EQ(client.peer_reads(), "220 go ahead\r\n");
}

TEST(Splice, EndsAtTheFirstBoundReached) {
    struct Case {
        const char* name;
        bool trickle;  // a byte every fifth of a second from the first side
        int idle_seconds, total_seconds;
        const char* ended_by;
    };
    // A byte every 200 ms never leaves a full second of silence, so trickle runs into its total of
    // 2 seconds. Without any bytes, the idle second is over long before the 60.
    const Case cases[] = {
        {"trickle", true, 1, 2, "the total time passed"},
        {"silence", false, 1, 60, "silence on both sides"},
    };
    for (const Case& c : cases) {
        SocketPair client, server;
        std::atomic<bool> done{false};
        std::thread trickler([&] {
            while (c.trickle && !done) {
                client.peer_writes("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        const SpliceCounts counts = splice_connections(client.near.get(), server.near.get(), c.idle_seconds,
                                                       c.total_seconds);
        // Set before the join, or the trickling thread would never leave its loop. The join must
        // come before the pairs and the flag, which the thread uses by reference, go out of scope.
        done = true;
        trickler.join();
        EXPECT_STREQ(counts.ended_by, c.ended_by) << c.name;
        EXPECT_EQ(counts.from_first > 0, c.trickle) << c.name;
    }
}

// Client text that goes into the proxy's own commands cannot add a line,
// nor end an address path early and turn the rest into parameters.
TEST(CommandText, SafeTextsAndPaths) {
    using namespace std::string_literals;
    for (const std::string& text : {"a@b.test"s, "\"a b\"@c.test"s, ""s})
        EXPECT_TRUE(is_safe_command_text(text) && is_safe_path_text(text)) << text;
    for (const std::string& text : {"a@b\r\nRCPT TO:<x@y>"s, "a\nb"s, "a\0b"s}) EXPECT_FALSE(is_safe_command_text(text));
    // Angle brackets do no harm in a line as such, so only the stricter path check refuses them.
    for (const std::string& text : {"a>b@c.test"s, "a@b.test> NOTIFY=NEVER"s, "<a@b>"s}) {
        EXPECT_TRUE(is_safe_command_text(text)) << text;
        EXPECT_FALSE(is_safe_path_text(text)) << text;
    }
}

}  // namespace
}  // namespace tarnwick
