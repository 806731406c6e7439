/*
 * Exercises the notice that replaces a mail's content, from its small helpers up to the bytes a
 * server receives. The helper tests cover splitting a line into words, loading the texts and the
 * language, and putting the host name into a text. The last two tests then run the whole path: a
 * language file selects the folder under "texts", the spool supplies the header, and the peer end
 * of a socket pair shows what was sent. Files and server replies must be in place before the send
 * call, which reads both.
 */
#include "disposition/notification.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../fixtures/socket_pair.hpp"
#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

struct SplitCase {
    std::string line;
    // The number of words, or -1 when a quote is left open; 0 is the valid result for an empty
    // line.
    int count;
    std::vector<std::string> words;
};

class SplitWords : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWords, QuotesGroupBlanks) {
    std::vector<std::string> words;
    EXPECT_EQ(split_words(words, GetParam().line), GetParam().count);
    // After a failed split the content of the vector is left unchecked, so callers should not rely
    // on it.
    if (GetParam().count >= 0) {
        EXPECT_EQ(words, GetParam().words);
    }
}

// A quote closes its word only before a blank or the line's end. In the escaped case the quote
// before "hi" has a letter after it and stays in the word, the one after "hi" has a blank and
// closes it, and "now" then starts unquoted and keeps its trailing quote. Backslashes stay in the
// words.
INSTANTIATE_TEST_SUITE_P(Cases, SplitWords,
                         ::testing::Values(SplitCase{"1 \"Virus found\"", 2, {"1", "Virus found"}},
                                           SplitCase{"  a\tb c", 3, {"a", "b", "c"}},
                                           SplitCase{"key unquoted text here", 4, {"key", "unquoted", "text", "here"}},
                                           // an escaped quote still closes the word when a blank follows it
                                           SplitCase{"k \"say \\\"hi\\\" now\"", 3, {"k", "say \\\"hi\\", "now\""}},
                                           SplitCase{"k \"ends \\\"", 2, {"k", "ends \\"}},
                                           SplitCase{"k \"open", -1, {}},
                                           SplitCase{"", 0, {}}));

class Notification : public testing::TempDirTest {};

TEST_F(Notification, MessageTextsFromUsableLinesInFileOrder) {
    const std::string path = write("mail_message",
                                   "# comment line\n1 \"Headline text\"\n// also a comment\n*x \"starred\"\n"
                                   "2 \"Host %s\"\n\nx\n3 plain words here\n4 \"open quote\n4 \"Fourth\"\n5 \"Fifth %s\"\n");
    MessageTexts texts;
    EXPECT_EQ(read_message_texts(path, texts), 5);
    EXPECT_EQ(texts[0], "Headline text");
    EXPECT_EQ(texts[1], "Host %s");
    EXPECT_EQ(texts[2], "plain");
    EXPECT_EQ(texts[3], "Fourth");
    EXPECT_EQ(texts[4], "Fifth %s");
    EXPECT_EQ(read_message_texts((dir / "missing").string(), texts), -1);
}

// The language file is only read: a missing one is "eng" and nothing is made
// in its place (the session may not write there).
TEST_F(Notification, LanguageFileIsReadOnlyAndAMissingOneIsEng) {
    const std::string path = (dir / "language").string();
    EXPECT_EQ(read_language(path), "eng");
    EXPECT_FALSE(std::filesystem::exists(path));
    write("language", "sch\n");
    // With write permission gone, an ordinary user's read would fail if it opened the file for
    // writing too.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    EXPECT_EQ(read_language(path), "sch");
}

// The "%n" in the host name must come out unchanged: the name is inserted as text, not used as a
// format. The second "%s" also stays.
TEST(FillHostName, FirstMarkAsTextOnly) {
    EXPECT_EQ(fill_host_name("on %s and %s", "gw%n"), "on gw%n and %s");
    EXPECT_EQ(fill_host_name("no mark", "gw"), "no mark");
}

TEST_F(Notification, NoticeKeepsFirstFromToAndSubjectThenTheHtmlBody) {
    write("language", "sch\n");
    write("texts/sch/mail_message", "1 \"Virus found\"\n2 \"Scanned on %s\"\n3 unused\n4 \"Removed\"\n5 \"Ask %s\"\n");
    SessionPolicy record;
    // The second To and the From in the body are there to be left out; the bare LF line ends must
    // reach the wire as CR LF.
    record.spool_path = write("spool",
                              "Date: today\nFrom: a@x\nMessage-ID: <1@x>\nTo: b@y\nTo: c@y\nSubject: Hello\n"
                              "MIME-Version: 1.0\n\nbody line\nFrom: body\n");
    record.has_subject = 1;
    testing::SocketPair server;
    // The replies are queued up front because the same thread sends and later reads the peer's
    // end: 354 answers DATA, 250 the end of data.
    server.peer_writes_then_ends("354 go\r\n250 ok\r\n");
    EXPECT_EQ(send_notification_from({(dir / "language").string(), (dir / "texts").string()}, server.near.get(), record,
                                     "---virus--- Hello", true),
              1);
    // gethostname may leave a cut-off name without a terminator; the zeroed last byte, kept out of
    // its reach, supplies one.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string got = server.peer_reads();
    const std::string expected_start =
        "DATA\r\nFrom: a@x\r\nTo: b@y\r\nSubject: ---virus--- Hello\r\nContent-Type: text/html\r\nStatus:\r\n\r\n<html>\r\n<head>\r\n"
        "<meta http-equiv=Content-Type content=\"text/html; charset=gb2312\">\r\n";
    EXPECT_EQ(got.substr(0, expected_start.size()), expected_start);
    EXPECT_NE(got.find("color=#000000>Virus found</font>"), std::string::npos);
    EXPECT_NE(got.find(std::string("Scanned on ") + host + "\r\n"), std::string::npos);
    EXPECT_NE(got.find(std::string("Ask ") + host + "\r\n"), std::string::npos);
    EXPECT_EQ(got.find("body line"), std::string::npos);
    EXPECT_EQ(got.find("Message-ID"), std::string::npos);
    EXPECT_TRUE(got.ends_with("</table>\r\n</body>\r\n</html>\r\n.\r\n"));
}

TEST_F(Notification, NoticeCopiesTheHeaderAsTheServerReadsIt) {
    // behind a bare CR, a forged mark and a Subject that the server reads first; the
    // stuffing dot of ".To:" stays on the wire, and the server reads To
    write("language", "eng\n");
    write("texts/eng/mail_message", "1 \"Virus found\"\n2 \"Scanned on %s\"\n3 unused\n4 \"Removed\"\n5 \"Ask %s\"\n");
    SessionPolicy record;
    // Split at each bare CR, this header has two To and two Subject fields. The first of each
    // wins: ".To: b@y" over "To: c@y", and the hidden Subject's place over that of "Subject:
    // Hello".
    record.spool_path = write("spool",
                              "From: a@x\rX-Tarnwick-Spam: no\n.To: b@y\rTo: c@y\nX-Note: n\rSubject: hidden\n"
                              "Subject: Hello\n\nbody line\n");
    record.has_subject = 1;
    testing::SocketPair server;
    server.peer_writes_then_ends("354 go\r\n250 ok\r\n");
    EXPECT_EQ(send_notification_from({(dir / "language").string(), (dir / "texts").string()}, server.near.get(), record,
                                     "---virus--- hidden", true),
              1);
    const std::string got = server.peer_reads();
    EXPECT_TRUE(got.starts_with("DATA\r\nFrom: a@x\r\n.To: b@y\r\nSubject: ---virus--- hidden\r\nContent-Type: text/html\r\n"))
        << got;
    EXPECT_EQ(got.find("Tarnwick"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
