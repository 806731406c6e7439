#include "scan/sender_authentication.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "net/dns_source.hpp"
#include "platform/deadline.hpp"
#include "scan/authentication_answer.hpp"
#include "scan/dkim_verify.hpp"
#include "scan/dmarc_check.hpp"
#include "scan/spf_check.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

// What the child checks, handed over as its one argument: the client's
// address, its HELO name, the file the scanners read and the envelope
// sender ("-" for none, "=" and the address otherwise), each as its length,
// a ":" and its bytes.
struct CheckRequest {
    std::string client_ip, helo, mail_path;
    std::optional<std::string> mail_from;
};

void add_field(std::string& text, const std::string& field) { text += std::to_string(field.size()) + ":" + field; }

std::string request_text(const SessionPolicy& record) {
    std::string text;
    add_field(text, record.client_ip);
    add_field(text, record.helo_name);
    add_field(text, record.scanned_file());
    add_field(text, record.mail_from ? "=" + *record.mail_from : "-");
    return text;
}

bool take_field(std::string_view& text, std::string& field) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + colon, length);
    if (error != std::errc() || end != text.data() + colon || length > text.size() - colon - 1) return false;
    field = std::string(text.substr(colon + 1, length));
    text.remove_prefix(colon + 1 + length);
    return true;
}

std::optional<CheckRequest> read_request(std::string_view text) {
    CheckRequest request;
    std::string sender;
    if (!take_field(text, request.client_ip) || !take_field(text, request.helo) ||
        !take_field(text, request.mail_path) || !take_field(text, sender) || !text.empty() || sender.empty())
        return std::nullopt;
    if (sender.front() == '=') request.mail_from = sender.substr(1);
    return request;
}

// The child's work. Its DNS queries end a little before the child's own
// time, so that it still has the time to answer what it found (a check cut
// short reads as a temperror).
std::string run_checks(const std::string& argument) {
    // The system log's descriptor went with the parent's; traces of the
    // checks open their own.
    closelog();
    reopen_trace_log();
    const std::optional<CheckRequest> request = read_request(argument);
    if (!request) return {};
    const platform::StepDeadline checks(platform::Clock::now() +
                                        std::chrono::seconds(timeouts::authentication_seconds) -
                                        std::chrono::milliseconds(timeouts::authentication_answer_milliseconds));
    ResolverSource dns;
    AuthenticationOutcome outcome;
    outcome.spf = check_spf(dns, request->client_ip, request->mail_from, request->helo);
    outcome.dkim = verify_dkim_signatures(dns, request->mail_path);
    outcome.dmarc = check_dmarc(dns, request->mail_path, outcome.spf, outcome.dkim);
    return format_authentication_answer(outcome);
}

std::string domain_of(const std::string& address) {
    const std::size_t at = address.rfind('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// What a mail whose checks gave no answer in time is reported as: nothing
// is known, so every check is a temperror (never a pass, nor "none" for a
// mail that may well be signed).
AuthenticationOutcome unanswered_outcome(const SessionPolicy& record) {
    AuthenticationOutcome outcome;
    outcome.checked = true;
    SpfOutcome& spf = outcome.spf;
    spf.result = AuthResult::temperror;
    spf.helo_identity = !record.mail_from || record.mail_from->empty();
    spf.identity = spf.helo_identity ? record.helo_name : *record.mail_from;
    spf.domain = spf.helo_identity ? record.helo_name : domain_of(*record.mail_from);
    DkimOutcome dkim;
    dkim.result = AuthResult::temperror;
    dkim.reason = "no answer in time";
    outcome.dkim.push_back(dkim);
    outcome.dmarc.result = AuthResult::temperror;
    return outcome;
}

void trace_outcome(const AuthenticationOutcome& outcome) {
    std::string dkim;
    for (const DkimOutcome& signature : outcome.dkim)
        dkim += std::string(dkim.empty() ? "" : ",") + auth_result_name(signature.result);
    debug_log3("sender checks: spf=%s dkim=%s dmarc=%s", auth_result_name(outcome.spf.result),
               dkim.empty() ? "none" : dkim.c_str(), auth_result_name(outcome.dmarc.result));
}

}  // namespace

void SenderAuthentication::start(const SessionPolicy& record) {
    if (started_ || process_values.authentication == AuthenticationMode::off || record.relay_ok) return;
    started_ = true;
    if (!child_.start(run_checks, request_text(record), timeouts::authentication_seconds))
        debug_log1("sender checks: no child process");
}

void SenderAuthentication::finish(SessionPolicy& record) {
    if (!started_) return;
    started_ = false;
    const std::optional<std::string> answer = child_.take(limits::authentication_answer);
    const std::optional<AuthenticationOutcome> outcome =
        answer ? parse_authentication_answer(*answer) : std::nullopt;
    if (!outcome) debug_log1("sender checks: %s", answer ? "an answer that does not read" : "no answer in time");
    record.authentication = outcome ? *outcome : unanswered_outcome(record);
    trace_outcome(record.authentication);
}

}  // namespace tarnwick
