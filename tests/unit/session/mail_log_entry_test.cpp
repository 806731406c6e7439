/*
 * Checks the spf, dkim and dmarc fields in the log text made from a session. fill_captured_mail
 * gives the session a plain mail, the test then sets the authentication outcome, and record_text
 * formats it all into one text to search. The checked flag decides whether the three fields appear
 * at all.
 */
#include "session/mail_log_entry.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

void fill_captured_mail(Session& session) {
    session.record.client_ip = "198.19.0.10";
    session.record.mail_from = "alice@b.test";
    session.record.recipients = {"user@example.test"};
    session.record.mail_size = 182;
}

std::string record_text(const Session& session) {
    return format_mail_log(
        mail_log_record(session, "captured", "250 Message accepted for delivery", platform::Clock::now()));
}

// What the checks found goes into the record as its result names, DKIM's
// one per signature in the mail's order; an unsigned mail is dkim=none.
TEST(MailLogEntry, TheSenderChecksOutcomeBecomesItsFields) {
    const struct {
        AuthResult spf;
        std::vector<AuthResult> signatures;
        AuthResult dmarc;
        // The blanks at both ends make a match cover whole fields, in this order and with nothing
        // between them.
        const char* fields;
    } cases[] = {
        {AuthResult::pass, {}, AuthResult::none, " spf=pass dkim=none dmarc=none action=delivered "},
        {AuthResult::fail, {AuthResult::permerror, AuthResult::pass}, AuthResult::pass,
         " spf=fail dkim=permerror,pass dmarc=pass action=delivered "},
        {AuthResult::neutral, {AuthResult::policy}, AuthResult::permerror,
         " spf=neutral dkim=policy dmarc=permerror action=delivered "},
    };
    for (const auto& c : cases) {
        Session session;
        fill_captured_mail(session);
        AuthenticationOutcome& outcome = session.record.authentication;
        // Without this flag the results set below would be left out of the text, as the next test
        // shows.
        outcome.checked = true;
        outcome.spf.result = c.spf;
        // The order of insertion is the order in the field: permerror, then pass, gives
        // "dkim=permerror,pass".
        for (const AuthResult result : c.signatures) outcome.dkim.push_back(DkimOutcome{result, "b.test", "s", -1, ""});
        outcome.dmarc.result = c.dmarc;
        const std::string text = record_text(session);
        EXPECT_NE(text.find(c.fields), std::string::npos) << text;
    }
}

TEST(MailLogEntry, AMailTheChecksDidNotRunForHasNoneOfTheirFields) {
    Session session;
    fill_captured_mail(session);
    session.record.authentication.spf.result = AuthResult::fail;  // not checked: whatever it holds
    const std::string text = record_text(session);
    for (const char* key : {" spf=", " dkim=", " dmarc="}) EXPECT_EQ(text.find(key), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick
