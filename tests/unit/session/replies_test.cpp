#include "session/replies.hpp"

#include <gtest/gtest.h>

#include "common/limits.hpp"
#include "net/server_reply.hpp"

#include "../fixtures/socket_pair.hpp"

namespace tarnwick {
namespace {

using testing::SocketPair;

// The result and the client's bytes are judged separately: a refused EHLO gives -1 although the
// client still receives the whole refusal.
struct RelayCase {
    const char* name;
    std::string server_says;
    std::string client_gets;
    int result;
};

// Runs one relay step between a scripted server and a recording client.
template <typename Step>
void check_relay(const RelayCase& c, Step step) {
    SocketPair server, client;
    server.peer_writes(c.server_says);
    // Closing before the step gives it an end of stream after the script, so a step that wants
    // more input fails instead of blocking.
    server.peer_closes();
    EXPECT_EQ(step(server.near.get(), client.near.get()), c.result);
    // Must come after the step, because peer_reads shuts down the sending side of the client
    // socket before it collects the bytes.
    EXPECT_EQ(client.peer_reads(), c.client_gets);
}

class GreetingTable : public ::testing::TestWithParam<RelayCase> {};
TEST_P(GreetingTable, Relayed) { check_relay(GetParam(), relay_greeting); }
// Only the final line counts. If it holds the word ESMTP in either case, the client gets the
// server's name followed by the proxy's own text, with localhost where no name is given; otherwise
// the line passes unchanged. So "220-mx.test ESMTP" followed by "220 the end" yields just "220 the
// end". A stream that ends on a continuation line sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingTable,
    ::testing::Values(
        RelayCase{"esmtp_rewritten", "220 mx.test ESMTP Exim\r\n", "220 mx.test ESMTP Tarnwick\r\n", 0},
        RelayCase{"lower_case_word", "220 mx.test esmtp ready\r\n", "220 mx.test ESMTP Tarnwick\r\n", 0},
        RelayCase{"no_name", "220 \r\n", "220 \r\n", 0},
        RelayCase{"esmtp_without_name", "ESMTP\r\n", "220 localhost ESMTP Tarnwick\r\n", 0},
        RelayCase{"plain_smtp_unchanged", "220 mx.test SMTP ready\r\n", "220 mx.test SMTP ready\r\n", 0},
        RelayCase{"refusal_unchanged", "554 mx.test go away\r\n", "554 mx.test go away\r\n", 0},
        RelayCase{"multi_line_uses_last", "220-mx.test hello\r\n220-more\r\n220 last ESMTP\r\n", "220 last ESMTP Tarnwick\r\n", 0},
        RelayCase{"multi_line_plain_last", "220-mx.test ESMTP\r\n220 the end\r\n", "220 the end\r\n", 0},
        RelayCase{"lost", "220-half\r\n", "", -1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

class EhloTable : public ::testing::TestWithParam<RelayCase> {};
TEST_P(EhloTable, CutToKeptPrefixes) {
    ServerExtensions extensions;
    check_relay(GetParam(), [&](int server, int client) { return relay_ehlo_reply(server, client, extensions); });
}
// The first line becomes localhost and unkept extensions are dropped. In the typical case the
// final DSN line goes, so "250 OK" has to close the reply; a kept final line such as 8BITMIME
// closes it itself. A 421 is answered like an empty list, while a 550 passes whole up to its own
// final line and gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EhloTable,
    ::testing::Values(
        RelayCase{"typical",
                  "250-mx.test Hello\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250-STARTTLS\r\n250-AUTH LOGIN PLAIN\r\n250 DSN\r\n",
                  "250-localhost\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250-AUTH LOGIN PLAIN\r\n250 OK\r\n", 0},
        RelayCase{"kept_final_line", "250-mx.test\r\n250-size 10\r\n250 8BITMIME\r\n",
                  "250-localhost\r\n250-size 10\r\n250 8BITMIME\r\n", 0},
        RelayCase{"single_line", "250 mx.test\r\n", "250-localhost\r\n250 OK\r\n", 0},
        RelayCase{"temporary_failure_not_failed", "421 busy\r\n", "250-localhost\r\n250 OK\r\n", 0},
        RelayCase{"permanent_failure_relayed_whole", "550-no\r\n550 never\r\n250 next\r\n", "550-no\r\n550 never\r\n", -1},
        RelayCase{"lost", "250-mx.test\r\n", "", -1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// With TLS offered to clients the proxy's own STARTTLS line follows its
// first line; the server's own STARTTLS line is cut as ever.
TEST(EhloReplyForClient, OwnStarttlsLineWhenOffered) {
    EhloReply reply;
    reply.lines = {"250-mx.test Hello", "250-STARTTLS", "250 8BITMIME"};
    EXPECT_EQ(client_ehlo_reply(reply, false), "250-localhost\r\n250 8BITMIME\r\n");
    EXPECT_EQ(client_ehlo_reply(reply, true), "250-localhost\r\n250-STARTTLS\r\n250 8BITMIME\r\n");
    // With no extension lines left, the STARTTLS line cannot be the last one, so "250 OK" still
    // ends the reply.
    reply.lines = {"250 mx.test"};
    EXPECT_EQ(client_ehlo_reply(reply, true), "250-localhost\r\n250-STARTTLS\r\n250 OK\r\n");
    // A refusal passes unchanged even when TLS is offered.
    reply.lines = {"550-no", "550 never"};
    EXPECT_EQ(client_ehlo_reply(reply, true), "550-no\r\n550 never\r\n");
}

TEST(ReadReply, RelaysEveryLineUpToTheFinalOne) {
    // The 999 line lies behind the final line and must not reach the client. The name is empty
    // since check_relay does not use it.
    RelayCase c{"", "250-a\r\n250-b\r\n250 c\r\n999 next\r\n", "250-a\r\n250-b\r\n250 c\r\n", 0};
    std::string final_line;
    check_relay(c, [&](int server, int client) { return read_reply(server, client, &final_line); });
    EXPECT_EQ(final_line, "250 c");
}

// Each reply is read whole, so the next read gets the next reply.
TEST(SkipReply, ReadsUpToTheFinalLine) {
    SocketPair server;
    server.peer_writes("250-a\r\n250 b\r\n354-next\r\n354 go\r\n");
    // Takes exactly the two 250 lines, although both replies already wait in the socket.
    EXPECT_EQ(skip_reply(server.near.get()), 0);
    char line[limits::line_buffer];
    // The 6 is the length of "354 go" without its line ending; the continuation line is not left
    // in the buffer.
    EXPECT_EQ(read_whole_reply(server.near.get(), line, sizeof line), 6);
    EXPECT_STREQ(line, "354 go");
    server.peer_closes();
    EXPECT_EQ(skip_reply(server.near.get()), -1);
}

// A reply line longer than the buffer is one line: final or not by its own
// first four characters, its first part relayed, the rest read and dropped,
// so that each step ends at the server's final line and the next reply
// starts where the server's does. Lengths around the part kept, and beyond.
TEST(LongReplyLine, EveryStepEndsAtTheServersFinalLine) {
    const std::size_t keep = limits::line_keep;
    for (const std::size_t length : {keep - 1, keep, keep + 1, keep + 4, std::size_t{5000}, 3 * keep + 7}) {
        const std::string long_line = "250-" + std::string(length - 4, 'x');
        const std::string kept = long_line.substr(0, keep);
        const std::string reply = long_line + "\r\n250 OK\r\n";
        const std::string next = "354 next\r\n";
        const auto next_is_read = [&](int server) {
            char line[limits::line_buffer];
            EXPECT_EQ(read_whole_reply(server, line, sizeof line), 8) << length;
            EXPECT_STREQ(line, "354 next") << length;
        };
        {  // relayed to the client: the part kept, then the final line
            SocketPair server, client;
            server.peer_writes_then_ends(reply + next);
            std::string final_line;
            EXPECT_EQ(read_reply(server.near.get(), client.near.get(), &final_line), 0);
            EXPECT_EQ(final_line, "250 OK");
            EXPECT_EQ(client.peer_reads(), kept + "\r\n250 OK\r\n") << length;
            next_is_read(server.near.get());
        }
        {  // read by the proxy for itself
            SocketPair server;
            server.peer_writes_then_ends(reply + next);
            char line[limits::line_buffer];
            std::string lines;
            EXPECT_EQ(read_whole_reply(server.near.get(), line, sizeof line, &lines), 6);
            EXPECT_EQ(lines, kept + "\r\n250 OK\r\n");
            next_is_read(server.near.get());
        }
        {  // in a short buffer
            SocketPair server;
            server.peer_writes_then_ends(reply + next);
            EXPECT_EQ(skip_whole_reply(server.near.get()), 0);
            next_is_read(server.near.get());
        }
        {  // dropped, as a greeting, as an EHLO reply
            SocketPair server, client;
            server.peer_writes_then_ends("220-" + long_line + "\r\n220 mx.test ESMTP\r\n" + reply + reply + next);
            EXPECT_EQ(relay_greeting(server.near.get(), client.near.get()), 0);
            ServerExtensions extensions;
            EhloReply ehlo;
            EXPECT_EQ(read_ehlo_reply(server.near.get(), ehlo, extensions), 0);
            EXPECT_EQ(ehlo.lines, (std::vector<std::string>{kept, "250 OK"}));
            EXPECT_EQ(skip_reply(server.near.get()), 0);
            next_is_read(server.near.get());
            EXPECT_EQ(client.peer_reads(), "220 mx.test ESMTP Tarnwick\r\n");
        }
    }
}

// A final line longer than the buffer ends its reply too.
TEST(LongReplyLine, ALongFinalLineIsFinal) {
    SocketPair server, client;
    const std::string long_final = "550 " + std::string(6000, 'y');
    server.peer_writes_then_ends(long_final + "\r\n250 next\r\n");
    std::string final_line;
    EXPECT_EQ(read_reply(server.near.get(), client.near.get(), &final_line), 0);
    EXPECT_EQ(final_line, long_final.substr(0, limits::line_keep));
    char line[limits::line_buffer];
    EXPECT_EQ(read_whole_reply(server.near.get(), line, sizeof line), 8);
}

// The cap counts a reply as the server sent it: its lines, and its bytes with
// their line ends, however the lines were read.
TEST(ReplyCap, CountsLinesAndBytesAsSent) {
    const std::string final_line = "250 OK\r\n";
    const std::size_t fill = limits::max_reply_bytes - final_line.size() - 2;  // one long line and the final one
    for (const std::size_t length : {fill, fill + 1}) {
        SocketPair server;
        server.peer_writes_then_ends("250-" + std::string(length - 4, 'z') + "\r\n" + final_line + "354 next\r\n");
        char line[limits::line_buffer];
        EXPECT_EQ(read_whole_reply(server.near.get(), line, sizeof line), length == fill ? 6 : -1) << length;
        // Past the cap the link is ended: no rest of the broken reply is taken for the next one.
        EXPECT_EQ(read_whole_reply(server.near.get(), line, sizeof line), length == fill ? 8 : -1) << length;
    }
    for (const std::size_t lines : {limits::max_reply_lines, limits::max_reply_lines + 1}) {
        std::string reply;
        for (std::size_t n = 1; n < lines; ++n) reply += "250-\r\n";
        SocketPair server;
        server.peer_writes_then_ends(reply + final_line);
        EXPECT_EQ(skip_reply(server.near.get()), lines == limits::max_reply_lines ? 0 : -1) << lines;
    }
}

// A hyphen after the code marks a continuation, so a bare code is final. The second argument of
// reply_begins_with is a set of first digits: "550 no" matches the 5 in "45", but a code with
// nothing behind it does not match.
TEST(ReplyLine, FinalAndContinuation) {
    EXPECT_TRUE(is_final_reply_line("250"));
    EXPECT_TRUE(is_final_reply_line("250 ok"));
    EXPECT_FALSE(is_final_reply_line("250-ok"));
    EXPECT_TRUE(reply_begins_with("550 no", "45"));
    EXPECT_FALSE(reply_begins_with("550", "45"));
}

// What the server announced decides when the proxy may send QUIT right
// behind the RSET after a mail (PIPELINING) and which MAIL and RCPT
// parameters may reach it; the same rule holds for a relayed EHLO reply and
// for the one read on moving to a relay domain's server.
TEST(EhloExtensions, NoticedOnlyWhereAnnounced) {
    // The keyword must be a whole word, in either case, at the start of a line after the first.
    // "250-SIZE names the server" is a first line and so announces nothing, and neither does a
    // 550.
    const struct {
        const char* reply;
        bool pipelining;
        bool size;
    } cases[] = {
        {"250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n", true, false},
        {"250-mx.test\r\n250 pipelining\r\n", true, false},
        {"250-mx.test\r\n250-PIPELINING extra\r\n250 OK\r\n", true, false},
        {"250-mx.test\r\n250-PIPELININGX\r\n250 OK\r\n", false, false},
        {"250-mx.test\r\n250-X-PIPELINING\r\n250 OK\r\n", false, false},
        {"250-mx.test\r\n250 SIZE 10\r\n", false, true},
        {"250-SIZE names the server\r\n250 OK\r\n", false, false},
        {"550 PIPELINING\r\n", false, false},
    };
    for (const auto& c : cases) {
        for (bool relayed : {true, false}) {
            SocketPair server, client;
            server.peer_writes(c.reply);
            server.peer_closes();
            ServerExtensions extensions;
            // Planted before the reply is read, to show that an earlier server's extensions do not
            // outlive a new reply, even a refused one.
            extensions.note_ehlo_line("250 STALE", false);
            if (relayed)
                relay_ehlo_reply(server.near.get(), client.near.get(), extensions);
            else
                skip_ehlo_reply(server.near.get(), extensions);
            EXPECT_EQ(extensions.pipelining(), c.pipelining) << c.reply << (relayed ? " relayed" : " skipped");
            // Asked in lower case although the reply says SIZE: the lookup ignores case.
            EXPECT_EQ(extensions.has("size"), c.size) << c.reply;
            EXPECT_FALSE(extensions.has("STALE"));
        }
    }
}

}  // namespace
}  // namespace tarnwick
