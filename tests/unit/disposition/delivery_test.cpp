/*
 * Runs doDeliver against a scripted server on a socket pair and compares the exact bytes the
 * server received. A test writes a spool file, scripts the replies to DATA and to the end of the
 * mail, makes the call and then reads the server's side. The result is 1 when the mail was taken
 * and 0 when it was not, and the server's refusal can be handed back as text. The last two tests
 * cover the recipient prefix and a forward that has no usable address.
 */
#include "disposition/delivery.hpp"

#include <gtest/gtest.h>

#include "../fixtures/socket_pair.hpp"
#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

class Delivery : public testing::TempDirTest {
protected:
    SessionPolicy record;
    // What the server receives when it answers DATA with 354 and the end with final_reply.
    std::string deliver(const std::string& spool, const std::string& subject, bool rewrite,
                        const std::string& final_reply = "250 queued\r\n", int* result = nullptr) {
        record.spool_path = write("spool", spool);
        testing::SocketPair server;
        // Both replies are scripted before the call, and what was sent is collected after it, so
        // no step here has to answer while doDeliver runs.
        server.peer_writes_then_ends("354 go ahead\r\n" + final_reply);
        const int delivered = doDeliver(server.near.get(), record, subject, rewrite);
        if (result) *result = delivered;
        return server.peer_reads();
    }
};

TEST_F(Delivery, RewritesOnlyTheFirstSubjectLine) {
    // Has to agree with the spool text: with 1 the Subject line is replaced where it stands, with
    // 0 a new one is put in.
    record.has_subject = 1;
    EXPECT_EQ(deliver("From: a\nSubject: old\nTo: b\n\nSubject: body\n", "---virus--- old", true),
              "DATA\r\nFrom: a\r\nSubject: ---virus--- old\r\nTo: b\r\n\r\nSubject: body\r\n.\r\n");
}

TEST_F(Delivery, WithoutSubjectTheNewLineFollowsTheFirstFromOrTo) {
    record.has_subject = 0;
    EXPECT_EQ(deliver("Date: x\nFrom: a\nTo: b\n\nbody\n", "[score: 3]", true),
              "DATA\r\nDate: x\r\nFrom: a\r\nSubject: [score: 3]\r\nTo: b\r\n\r\nbody\r\n.\r\n");
    // after the whole field, so that no client line goes on the proxy's Subject
    EXPECT_EQ(deliver("Fromage: x\nFrom: a,\n\tb\n\nbody\n", "[score: 3]", true),
              "DATA\r\nFromage: x\r\nFrom: a,\r\n\tb\r\nSubject: [score: 3]\r\n\r\nbody\r\n.\r\n");
    // The header has no From or To, so the Subject goes in just before the empty line; the From in
    // the body does not count.
    EXPECT_EQ(deliver("Date: x\n\nFrom: a\n", "[score: 3]", true),
              "DATA\r\nDate: x\r\nSubject: [score: 3]\r\n\r\nFrom: a\r\n.\r\n");
}

// Spool lines are stored with their dots already doubled. Doubling again would send "...dot", and
// the receiver would take off just one dot.
TEST_F(Delivery, WithoutRewriteTheFileGoesOutLineForLineStuffingKept) {
    EXPECT_EQ(deliver("Subject: s\n\n..dot\n", "ignored", false), "DATA\r\nSubject: s\r\n\r\n..dot\r\n.\r\n");
}

// Each bare CR ends a line here, which leaves a lone "." in the middle. It goes out as "..", or
// the server would end the mail there and read the rest as a command.
TEST_F(Delivery, StoredLinesNeverEndTheDataEarly) {
    // a line with a bare CR inside, as a client may have sent it
    EXPECT_EQ(deliver("a\r.\rMAIL FROM:<x@y>\n", "", false), "DATA\r\na\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n");
}

TEST_F(Delivery, EveryByteOfAStoredLineGoesOut) {
    // a NUL byte is content, and so is the doubled CR's line, which gains no empty line
    using namespace std::string_literals;
    EXPECT_EQ(deliver("Subject: a\0b\r\nTo: c\n\nx\n"s, "", false), "DATA\r\nSubject: a\0b\r\nTo: c\r\n\r\nx\r\n.\r\n"s);
}

TEST_F(Delivery, NothingOfTheMailWithoutA3xxReplyToData) {
    for (const char* reply : {"503 need MAIL first\r\n", "250 ok\r\n", "354\r\n", ""}) {
        // The stored lines look like SMTP commands on purpose: a server that did not open the data
        // phase would carry them out.
        record.spool_path = write("spool", "MAIL FROM:<a@b>\nRCPT TO:<x@elsewhere>\n");
        testing::SocketPair server;
        server.peer_writes_then_ends(reply);
        EXPECT_EQ(doDeliver(server.near.get(), record, "", false), 0) << reply;
        EXPECT_EQ(server.peer_reads(), "DATA\r\n") << reply;
    }
}

TEST_F(Delivery, SpoolThatCannotBeReadIsNeverEndedAsAMail) {
    record.spool_path = dir.string();  // a folder: it opens, but every read fails
    testing::SocketPair server;
    server.peer_writes_then_ends("354 go ahead\r\n250 queued\r\n");
    EXPECT_EQ(doDeliver(server.near.get(), record, "", false), 0);
    // No final dot either: with it the server would queue an empty or cut mail as if it were
    // whole.
    EXPECT_EQ(server.peer_reads(), "DATA\r\n");
}

TEST_F(Delivery, ResultFollowsTheFinalReply) {
    struct Case {
        const char* reply;
        int expected;
    };
    for (const Case& c : {Case{"250 ok\r\n", 1}, Case{"452 full\r\n", 0}, Case{"250\r\n", 0}, Case{"", 0}}) {
        // A value doDeliver does not give in these cases, so a result that was not handed back
        // would show.
        int result = -1;
        deliver("x\n", "", false, c.reply, &result);
        EXPECT_EQ(result, c.expected) << c.reply;
    }
}

// The server's whole refusal is kept for the client; a reply of several lines
// is read to its end.
TEST_F(Delivery, RefusalIsKeptWhole) {
    // A refusal of DATA itself is kept like one of the finished mail. An accepting reply, or none
    // at all, leaves the text empty.
    const struct {
        const char* replies;
        const char* refusal;
    } cases[] = {
        {"354 go\r\n550-no such\r\n550 5.7.1 rejected\r\n", "550-no such\r\n550 5.7.1 rejected\r\n"},
        {"354 go\r\n451 4.3.0 try later\r\n", "451 4.3.0 try later\r\n"},
        {"503-bad\r\n503 sequence\r\n", "503-bad\r\n503 sequence\r\n"},
        {"354 go\r\n250-queued\r\n250 as 42\r\n", ""},
        {"354 go\r\n", ""},
    };
    for (const auto& c : cases) {
        record.spool_path = write("spool", "x\n");
        testing::SocketPair server;
        server.peer_writes_then_ends(c.replies);
        std::string refusal;
        doDeliver(server.near.get(), record, "", false, &refusal);
        EXPECT_EQ(refusal, c.refusal) << c.replies;
    }
}

// A file that cannot be opened stops the delivery before DATA, unlike the folder above, which
// fails at the first read.
TEST_F(Delivery, MissingSpoolFileSendsNothing) {
    record.spool_path = (dir / "missing").string();
    testing::SocketPair server;
    EXPECT_EQ(doDeliver(server.near.get(), record, "", false), 0);
    EXPECT_EQ(server.peer_reads(), "");
}

TEST(RecipientPrefix, LocalPartsOfTheRecipients) {
    SessionPolicy record;
    record.recipients = {"sales@x.test", "info@y.test", "bare"};
    // A recipient without "@" is taken whole. Without the tag the blank after the bracket stays.
    EXPECT_EQ(recipient_prefix(record, "tag", true), "<To: sales, info, bare> tag");
    EXPECT_EQ(recipient_prefix(record, "tag", false), "<To: sales, info, bare> ");
}

TEST(Forward, AddressWithoutAtMakesNoConnection) {
    SessionPolicy record;
    record.forward_to = "nobody";
    EXPECT_EQ(doForward(record, "x", true), -1);
}

}  // namespace
}  // namespace tarnwick
