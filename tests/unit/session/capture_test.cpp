/*
 * Runs resend_spool over a socket pair against a server whose reply is scripted beforehand, then
 * compares the bytes that server received. A test writes a spool file and puts its path in the
 * shared record before it calls resend, which reads the record as it stands. The last test covers
 * SpoolFile itself, from creation to removal.
 */
#include "session/data_command.hpp"
#include "session/spool_file.hpp"

#include <gtest/gtest.h>

#include "../fixtures/socket_pair.hpp"
#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

class ResendSpool : public testing::TempDirTest {
protected:
    SessionPolicy record;
    // The reply is written before resend_spool runs, so one thread can play both ends.
    std::string resend(const std::string& data_reply, int expected) {
        testing::SocketPair server;
        server.peer_writes_then_ends(data_reply);
        OutgoingData data(server.near.get());
        MailToServer mail(data);
        EXPECT_EQ(resend_spool(server.near.get(), record, mail), expected);
        return server.peer_reads();
    }
};

TEST_F(ResendSpool, FirstSubjectLineCarriesTheOversizeTag) {
    record.spool_path = write("spool", "From: a\nSubject: big one\nSubject: second\n\n..dot\n");
    record.oversize_tag = "[BIG]";
    // Line ends become CRLF, "..dot" keeps exactly its two dots, and no closing lone dot is sent.
    EXPECT_EQ(resend("354 go\r\n", 1), "DATA\r\nFrom: a\r\nSubject: [BIG] big one\r\nSubject: second\r\n\r\n..dot\r\n");
}

TEST_F(ResendSpool, EmptyTagSendsEveryLineUntouched) {
    record.spool_path = write("spool", "Subject: s\nbody\n");
    EXPECT_EQ(resend("354 go\r\n", 1), "DATA\r\nSubject: s\r\nbody\r\n");
}

TEST_F(ResendSpool, RefusedDataSendsNothingMore) {
    record.spool_path = write("spool", "Subject: s\n");
    EXPECT_EQ(resend("554 no\r\n", 0), "DATA\r\n");
    // A missing spool also gives 0, but here not even DATA goes out.
    record.spool_path = (dir / "missing").string();
    EXPECT_EQ(resend("354 go\r\n", 0), "");
}

TEST_F(ResendSpool, SpoolFileIsCreatedFromTheTemplateAndWrittenLineByLine) {
    SpoolFile spool;
    ASSERT_TRUE(spool.create((dir.string() + "/").c_str()));
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(spool.path().rfind((dir / ("smtp." + std::to_string(getpid()) + ".")).string(), 0), 0u);
    EXPECT_EQ(spool.write_line("one"), 0);
    EXPECT_EQ(spool.write_line(""), 0);
    spool.close();
    EXPECT_EQ(read(spool.path()), "one\n\n");
    spool.remove();
    EXPECT_FALSE(std::filesystem::exists(spool.path()));
}

}  // namespace
}  // namespace tarnwick
