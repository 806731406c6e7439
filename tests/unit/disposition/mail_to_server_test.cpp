#include <gtest/gtest.h>

#include "disposition/mail_to_server.hpp"

#include <cstring>

#include "../fixtures/socket_pair.hpp"
#include "../fixtures/temp_dir.hpp"
#include "disposition/authentication_results_line.hpp"
#include "disposition/delivery.hpp"
#include "disposition/dispatch.hpp"
#include "session/data_command.hpp"
#include "trace/process_values.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

constexpr const char* authserv_id = "mx.site.example";

// The client's header: fields that claim the proxy's authserv-id in every
// reading a server may give them (any case, blanks before the colon, a
// continuation line, behind a bare CR, behind the stuffing dot, with a
// version), in the spool's form; another authserv-id's field; and a claiming
// line in the body.
const std::string client_mail =
    "Authentication-Results: mx.site.example; dkim=pass\r\n"
    "\theader.d=bank.example\r\n"
    "DKIM-Signature: v=1; d=example.org; s=sel;\r\n"
    "\tb=abc\r\n"
    "X-Note: a\rauthentication-results : MX.SITE.EXAMPLE; spf=pass\r\n"
    ".Authentication-Results: mx.site.example 1; dmarc=pass\r\n"
    "Authentication-Results: other.example; spf=pass\r\n"
    "\tsmtp.mailfrom=a@example.org\r\n"
    "From: a@example.org\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Authentication-Results: mx.site.example; dkim=pass\r\n"
    "body\r\n";

// The client's mail as a server gets it once the claiming fields are gone.
const std::string cleaned_mail =
    "DKIM-Signature: v=1; d=example.org; s=sel;\r\n"
    "\tb=abc\r\n"
    "X-Note: a\r\n"
    "Authentication-Results: other.example; spf=pass\r\n"
    "\tsmtp.mailfrom=a@example.org\r\n"
    "From: a@example.org\r\n";

AuthenticationOutcome checked_outcome() {
    AuthenticationOutcome outcome;
    outcome.checked = true;
    outcome.spf = {AuthResult::pass, false, "a@example.org", "example.org"};
    outcome.dkim = {{AuthResult::pass, "example.org", "sel", -1, {}}};
    outcome.dmarc = {AuthResult::pass, "example.org", DmarcPolicy::none, DmarcPolicy::none, false};
    return outcome;
}

// The proxy's field for the outcome above, as it goes on the wire.
std::string own_field() {
    std::string text;
    for (const std::string& line : authentication_results_lines(authserv_id, checked_outcome())) text += line + "\r\n";
    return text;
}

// The content after DATA, without the end of data.
std::string content_of(const std::string& wire) {
    if (wire.find("\r\n") == std::string::npos) return {};
    std::string content = wire.substr(wire.find("\r\n") + 2);
    if (content.ends_with("\r\n.\r\n")) content.resize(content.size() - 3);
    return content;
}

class AuthenticationEditsTest : public testing::TempDirTest {
protected:
    SessionPolicy record;
    DispositionPlaces places;
    ProcessValues saved = process_values;

    void SetUp() override {
        TempDirTest::SetUp();
        places.stores = {(dir / "quarantine").string(), (dir / "spam").string(), (dir / "ham").string(),
                         (dir / "records").string()};
        for (const auto& folder : {places.stores.quarantine, places.stores.training_spam, places.stores.training_ham,
                                   places.stores.quarantine_records})
            std::filesystem::create_directories(folder);
        record.spool_path = write("spool", client_mail);
        record.has_subject = 1;
        record.subject = "hello";
        record.store_date = "20270103";
        record.store_name = "0123400ABC";
        record.authentication = checked_outcome();
        process_values.authentication = AuthenticationMode::report;
        std::strcpy(process_values.authserv_id, authserv_id);
    }
    void TearDown() override {
        process_values = saved;
        TempDirTest::TearDown();
    }
    std::string dispatch() {
        testing::SocketPair server;
        server.peer_writes_then_ends("354 go\r\n250 ok\r\n");
        EXPECT_EQ(dispatch_verdict_in(places, server.near.get(), record), 1);
        return content_of(server.peer_reads());
    }
};

// The proxy's field goes right above the client's first line, after the
// verdict marks when there are any, so the client's signatures still cover
// what they covered; the client's claiming fields are gone, the rest stays.
TEST_F(AuthenticationEditsTest, TheFieldGoesOnTopAndTheClaimingFieldsGo) {
    testing::SocketPair server;
    server.peer_writes_then_ends("354 go\r\n250 ok\r\n");
    const HeaderMarks marks{{"X-Tarnwick-Spam: no, score=1,", "\tthreshold=5"}};
    const AuthenticationEdits authentication = authentication_edits(record);
    ASSERT_EQ(doDeliver(server.near.get(), record, "", false, nullptr, &marks, &authentication), 1);
    EXPECT_EQ(content_of(server.peer_reads()), "X-Tarnwick-Spam: no, score=1,\r\n\tthreshold=5\r\n" + own_field() +
                                                   cleaned_mail + "Subject: hello\r\n\r\n"
                                                   "Authentication-Results: mx.site.example; dkim=pass\r\nbody\r\n");
}

// Every mail that goes from a capture to the site's server: the delivered
// one with either form of the verdict, the field only when the mail was
// checked (a relaying client's is not), and nothing at all with the checks off.
TEST_F(AuthenticationEditsTest, DeliveredMailInBothVerdictForms) {
    const std::string rest = "Subject: hello\r\n\r\nAuthentication-Results: mx.site.example; dkim=pass\r\nbody\r\n";
    record.score_tag = 1;
    record.spam_score = 2;
    EXPECT_EQ(dispatch(), own_field() + cleaned_mail + "Subject: [score: 2] hello\r\n\r\n"
                                                       "Authentication-Results: mx.site.example; dkim=pass\r\nbody\r\n");
    process_values.verdict_marks_in_header = 1;
    record.spam_scored = 1;
    record.spam_threshold = 5;
    EXPECT_EQ(dispatch(), "X-Tarnwick-Spam: no, score=2, threshold=5\r\n" + own_field() + cleaned_mail + rest);
    record.authentication = {};
    EXPECT_EQ(dispatch(), "X-Tarnwick-Spam: no, score=2, threshold=5\r\n" + cleaned_mail + rest);
    process_values.authentication = AuthenticationMode::off;
    record.authentication = checked_outcome();
    std::string as_sent = client_mail;
    as_sent.replace(as_sent.find("\rauth"), 1, "\r\n");  // the bare CR breaks the line
    EXPECT_EQ(dispatch(), "X-Tarnwick-Spam: no, score=2, threshold=5\r\n" + as_sent);
}

// The held copy is what the server would have got, so that a release, which
// sends the copy as it is, carries the proxy's field and none of the
// client's claiming ones.
TEST_F(AuthenticationEditsTest, TheQuarantineCopyCarriesTheField) {
    record.is_spam = 1;
    record.actions = action_quarantine;
    dispatch();
    const auto copy = dir / "quarantine" / "20270103" / "spam" / "0123400ABC";
    const std::string stored = read(copy);
    EXPECT_EQ(stored, own_field() + cleaned_mail + "Subject: hello\r\n\r\n"
                                                   "Authentication-Results: mx.site.example; dkim=pass\r\nbody\r\n");
    SessionPolicy release;
    release.spool_path = copy.string();
    process_values = saved;
    testing::SocketPair server;
    server.peer_writes_then_ends("354 go\r\n250 ok\r\n");
    ASSERT_EQ(doDeliver(server.near.get(), release, "", false), 1);
    EXPECT_EQ(content_of(server.peer_reads()), stored);
}

// A capture switched to pass-through was not checked: its claiming fields
// still go, and no field of the proxy's is added.
TEST_F(AuthenticationEditsTest, AResentSpoolOnlyLosesTheClaimingFields) {
    testing::SocketPair server;
    server.peer_writes_then_ends("354 go\r\n");
    OutgoingData data(server.near.get());
    MailToServer out(data);
    ASSERT_EQ(resend_spool(server.near.get(), record, out), 1);
    out.finish();
    EXPECT_EQ(content_of(server.peer_reads()), cleaned_mail + "Subject: hello\r\n\r\n"
                                                              "Authentication-Results: mx.site.example; dkim=pass\r\nbody\r\n");
}

}  // namespace
}  // namespace tarnwick
