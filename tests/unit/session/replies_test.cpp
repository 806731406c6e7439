#include "session/replies.hpp"

#include <gtest/gtest.h>

#include "../fixtures/socket_pair.hpp"

namespace tarnwick {
namespace {

using testing::SocketPair;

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
    server.peer_closes();
    EXPECT_EQ(step(server.near.get(), client.near.get()), c.result);
    EXPECT_EQ(client.peer_reads(), c.client_gets);
}

class GreetingTable : public ::testing::TestWithParam<RelayCase> {};
TEST_P(GreetingTable, Relayed) { check_relay(GetParam(), relay_greeting); }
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
    bool pipelining = false;
    check_relay(GetParam(), [&](int server, int client) { return relay_ehlo_reply(server, client, pipelining); });
}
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
        RelayCase{"permanent_failure_first_line_only", "550-no\r\n550 never\r\n", "550-no\r\n", -1},
        RelayCase{"lost", "250-mx.test\r\n", "", -1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ReadReply, RelaysEveryLineUpToTheFinalOne) {
    RelayCase c{"", "250-a\r\n250-b\r\n250 c\r\n999 next\r\n", "250-a\r\n250-b\r\n250 c\r\n", 0};
    check_relay(c, read_reply);
}

TEST(SkipReply, ReadsUpToTheFinalLine) {
    SocketPair server;
    server.peer_writes("250-a\r\n250 b\r\n354 next\r\n");
    EXPECT_EQ(skip_reply(server.near.get()), 0);
    EXPECT_EQ(skip_reply_line(server.near.get()), 0);
    server.peer_closes();
    EXPECT_EQ(skip_reply(server.near.get()), -1);
}

TEST(ReplyLine, FinalAndContinuation) {
    EXPECT_TRUE(is_final_reply_line("250"));
    EXPECT_TRUE(is_final_reply_line("250 ok"));
    EXPECT_FALSE(is_final_reply_line("250-ok"));
    EXPECT_TRUE(reply_begins_with("550 no", "45"));
    EXPECT_FALSE(reply_begins_with("550", "45"));
}

// Whether the server pipelines decides when the proxy may send QUIT right
// behind the RSET after a mail; the same rule holds for a relayed EHLO reply
// and for the one read on moving to a relay domain's server.
TEST(EhloPipelining, NoticedOnlyWhereAnnounced) {
    const struct {
        const char* reply;
        bool pipelining;
    } cases[] = {
        {"250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n", true},
        {"250-mx.test\r\n250 pipelining\r\n", true},
        {"250-mx.test\r\n250-PIPELINING extra\r\n250 OK\r\n", true},
        {"250-mx.test\r\n250-PIPELININGX\r\n250 OK\r\n", false},
        {"250-mx.test\r\n250-X-PIPELINING\r\n250 OK\r\n", false},
        {"250-mx.test\r\n250 SIZE 10\r\n", false},
        {"550 PIPELINING\r\n", false},
    };
    for (const auto& c : cases) {
        for (bool relayed : {true, false}) {
            SocketPair server, client;
            server.peer_writes(c.reply);
            server.peer_closes();
            bool pipelining = !c.pipelining;
            if (relayed)
                relay_ehlo_reply(server.near.get(), client.near.get(), pipelining);
            else
                skip_ehlo_reply(server.near.get(), pipelining);
            EXPECT_EQ(pipelining, c.pipelining) << c.reply << (relayed ? " relayed" : " skipped");
        }
    }
}

}  // namespace
}  // namespace tarnwick
