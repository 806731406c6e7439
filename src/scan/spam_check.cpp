#include "scan/spam_check.hpp"

#include <ctime>
#include <string>

#include "checksum/checksum_driver.hpp"
#include "checksum/checksum_query.hpp"
#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"
#include "policy/policy_loader.hpp"
#include "scan/bayes.hpp"
#include "scan/sender_check.hpp"
#include "scan/spam_verdict.hpp"
#include "scan/spamd_client.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

// The checksum texts of the mail and the clearinghouse's word on them: 1 when it calls them bulk.
int checksum_hit(SessionPolicy& record) {
    debug_log3("cksum: %d\n", record.checksum_check);
    if (!record.checksum_check) return 0;
    char body[limits::checksum_text] = {}, fuzzy1[limits::checksum_text] = {}, fuzzy2[limits::checksum_text] = {};
    if (compute_checksums(record.spool_path.c_str(), body, fuzzy1, fuzzy2) != 0) return 0;
    debug_log3("body: %s fuzzy1: %s fuzzy2: %s\n", body, fuzzy1, fuzzy2);
    // Only the query carries the hardware address, so it is asked for here
    // and not for every connection.
    read_hw_addr(record.hw_addr);
    const StepTimer timer(record.figures, MailStep::checksum);
    bool unanswered = false;
    const int hit = query_clearinghouse(record.hw_addr, body, fuzzy1, fuzzy2, query_format::waiting_level, &unanswered);
    if (unanswered) record.figures.note_failure(Scanner::clearinghouse);
    debug_log3("ret: %d\n", hit);
    return hit;
}

int call_back_sender(SessionPolicy& record) {
    const StepTimer timer(record.figures, MailStep::callback);
    bool unanswered = false;
    const int result = checkSenderAccount(record, &unanswered);
    if (unanswered) record.figures.note_failure(Scanner::callback);
    return result;
}

// spamd's answer, with the checksum and sender tests run while spamd works.
bool ask_spamd(SessionPolicy& record, std::time_t clock, std::string& score_text, std::string& rules) {
    debug_log3("spam_check do runspamd");
    // A spamd that stalls at any point leaves the mail without a spam verdict in time.
    const platform::StepDeadline exchange_time(timeouts::spamd_exchange_seconds);
    UniqueFd spamd(spamd_open());
    if (!spamd || spamd_request(spamd.get(), record, clock) != 0) return false;
    const int hit = checksum_hit(record);
    int sender_failure = 0;
    if (!hit && record.sender_check && record.mail_from) sender_failure = call_back_sender(record);
    if (spamd_result(spamd.get(), score_text, rules) != 0) return false;
    if (hit) add_to_score(score_text, limits::checksum_hit_points);
    if (sender_failure) {
        debug_log3("sender account fails score: %s+15", score_text.c_str());
        add_to_score(score_text, limits::sender_failure_points);
    } else {
        debug_log3("sender account correct");
    }
    return true;
}

// The sender checks' points, as the operator's setting names them.
void add_authentication_points(const AuthenticationOutcome& outcome, std::string& score_text) {
    if (!outcome.checked) return;
    const auto add = [&score_text](int points, const char* what) {
        if (points == 0) return;
        debug_log3("%s score: %s+%d", what, score_text.c_str(), points);
        add_to_score(score_text, points);
    };
    if (outcome.spf.result == AuthResult::fail) add(process_values.spf_fail_points, "spf fail");
    if (outcome.spf.result == AuthResult::softfail) add(process_values.spf_softfail_points, "spf softfail");
    if (outcome.dmarc.result == AuthResult::fail) add(process_values.dmarc_fail_points, "dmarc fail");
}

// spamd's step as the operator sees it: from the request to the answer,
// the checksum and call-back that run meanwhile included.
bool ask_spamd_timed(SessionPolicy& record, std::time_t clock, std::string& score_text, std::string& rules) {
    const StepTimer timer(record.figures, MailStep::spamd);
    return ask_spamd(record, clock, score_text, rules);
}

}  // namespace

int check_spam(SessionPolicy& record, SenderAuthentication& authentication) {
    const std::time_t clock = std::time(nullptr);
    int bayes = 0;
    bool bayes_failed = false;
    if (record.bayes_check && process_values.bayes_ready) {
        const StepTimer timer(record.figures, MailStep::bayes);
        bayes = bayes_score(record.scanned_file().c_str(), &bayes_failed);
    }
    if (bayes_failed) {
        record.note_failed_scan("bayes check");
        record.figures.note_failure(Scanner::bogofilter);
    }
    std::string score_text, rules;
    if (record.spamd_check && !ask_spamd_timed(record, clock, score_text, rules)) {
        debug_log3("spam check failed: no answer from spamd");
        record.note_failed_scan("spam check");
        record.figures.note_failure(Scanner::spamd);
        return -1;
    }
    debug_log3("check_spam: %s\n", rules.c_str());
    record.spamd_rules = rules;
    if (bayes != 0) add_to_score(score_text, bayes);
    // The checks ran while spamd worked; what is still missing is waited for now.
    authentication.finish(record);
    add_authentication_points(record.authentication, score_text);
    apply_spam_verdict(record, rules, score_text);
    return 0;
}

}  // namespace tarnwick
