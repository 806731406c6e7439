/*
 * Plays a scripted mail server over a socket pair to check how the sender probe turns the replies
 * into an outcome, and then how outcomes map to a result and to being kept. The script is written
 * in full before probe_dialogue runs, so no second thread is needed; what the probe sent is read
 * back afterwards.
 */
#include "scan/sender_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../fixtures/socket_pair.hpp"

namespace tarnwick {
namespace {

using testing::SocketPair;

struct ProbeCase {
    const char* name;
    std::string mail_reply;  // the server's replies to MAIL and to RCPT, whole
    std::string rcpt_reply;
    ProbeOutcome outcome;
    // Emptied only in the case where the connection ends before RCPT is answered.
    std::string quit_reply = "221 bye\r\n";
};

// The probe's dialogue against a scripted sender's server: only a refusal of
// the sender after the probe's MAIL was taken counts as one; a MAIL that was
// not taken leaves no word on the sender, whatever RCPT got.
class ProbeReplies : public ::testing::TestWithParam<ProbeCase> {};
TEST_P(ProbeReplies, DecideTheOutcome) {
    const ProbeCase& c = GetParam();
    SocketPair server;
    // The greeting and the HELO reply are good in every case, so MAIL and RCPT alone decide.
    server.peer_writes_then_ends("220 mx.test ESMTP\r\n250 mx.test\r\n" + c.mail_reply + c.rcpt_reply + c.quit_reply);
    EXPECT_EQ(probe_dialogue(server.near.get(), "example.test", "user@example.test", "alice@b.test"), c.outcome);
    // The same four commands are expected in every case: the probe goes on to RCPT and QUIT even
    // after MAIL was refused.
    EXPECT_EQ(server.peer_reads(),
              "HELO example.test\r\nMAIL FROM:<user@example.test>\r\nRCPT TO:<alice@b.test>\r\nQUIT\r\n");
}
// The case names become part of the test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReplies,
    ::testing::Values(
        ProbeCase{"taken", "250 OK\r\n", "250 OK\r\n", ProbeOutcome::accepted},
        ProbeCase{"refused", "250 OK\r\n", "550 5.1.1 no such user\r\n", ProbeOutcome::refused},
        ProbeCase{"refused_in_two_lines", "250-a\r\n250 OK\r\n", "550-no\r\n550 such user\r\n", ProbeOutcome::refused},
        ProbeCase{"temporary", "250 OK\r\n", "450 later\r\n", ProbeOutcome::temporary},
        ProbeCase{"mail_refused_then_need_mail", "550 not you\r\n", "503 5.5.1 Error: need MAIL command\r\n",
                  ProbeOutcome::unanswered},
        ProbeCase{"mail_out_of_order", "503 bad sequence\r\n", "503 need MAIL\r\n", ProbeOutcome::unanswered},
        ProbeCase{"mail_deferred", "451 later\r\n", "550 no\r\n", ProbeOutcome::unanswered},
        ProbeCase{"mail_no_code", "OK\r\n", "550 no\r\n", ProbeOutcome::unanswered},
        ProbeCase{"mail_bare_code", "250\r\n", "550 no\r\n", ProbeOutcome::unanswered},
        ProbeCase{"rcpt_no_code", "250 OK\r\n", "5xx no\r\n", ProbeOutcome::temporary},
        ProbeCase{"rcpt_lost", "250 OK\r\n", "", ProbeOutcome::unanswered, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ProbeOutcomes, WhatCountsAndWhatIsKept) {
    // Only a clear answer is kept. Refused and unanswered give the same result, -1, but only the
    // refusal is kept, so a lost connection is not remembered against a sender.
    const struct {
        ProbeOutcome outcome;
        int result;
        bool kept;
    } cases[] = {
        {ProbeOutcome::accepted, 0, true},    {ProbeOutcome::refused, -1, true},
        {ProbeOutcome::temporary, 0, false},  {ProbeOutcome::unanswered, -1, false},
        {ProbeOutcome::not_made, 0, false},   {ProbeOutcome::unusable, -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result_of(c.outcome), c.result) << outcome_name(c.outcome);
        EXPECT_EQ(is_kept(c.outcome), c.kept) << outcome_name(c.outcome);
    }
}

}  // namespace
}  // namespace tarnwick
