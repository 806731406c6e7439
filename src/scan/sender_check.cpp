#include "scan/sender_check.hpp"

#include <ctime>
#include <string>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/timeouts.hpp"
#include "net/connect_timeout.hpp"
#include "net/line_io.hpp"
#include "net/mx_walk.hpp"
#include "net/server_reply.hpp"
#include "platform/deadline.hpp"
#include "platform/local_addresses.hpp"
#include "platform/unique_fd.hpp"
#include "scan/callback_cache.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

unsigned now() { return static_cast<unsigned>(std::time(nullptr)); }

std::string after_first_at(const std::string& address) {
    const auto at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

// The sender's DNS may name any address: the appliance itself, its loopback
// or no single host are never probed.
bool may_probe(const std::string& address) {
    debug_log3("checkSenderAccount: %s", address.c_str());
    if (!platform::is_own_or_special_address(address.c_str())) return true;
    debug_log3("checkSenderAccount: probe of %s skipped: the appliance's own or no single host", address.c_str());
    return false;
}

// The sender domain's server: a relay domain's listed server, else its
// exchangers, else the domain's own address.
int connect_to_sender_server(const SessionPolicy& record, const std::string& domain, MailServerWalk& walk) {
    for (const auto& entry : record.relay_domains)
        if (entry.domain == domain) return connect_timeout(entry.server.c_str(), network::smtp_port);
    debug_log3("checkSenderAccount: doInitDNSMXQuery");
    return connect_mail_server(domain.c_str(), walk);
}

// One reply's final line; false when the reply was lost.
bool read_final_line(int server, char (&reply)[limits::line_buffer], std::string& final_line) {
    const int length = read_whole_reply(server, reply, sizeof reply);
    if (length < 0) return false;
    final_line.assign(final_line_of(reply, length));
    return true;
}

// The dialogue after the greeting: HELO, MAIL FROM the recipient, RCPT TO
// the sender; the replies to MAIL and RCPT together decide.
ProbeOutcome probe(int server, const std::string& helo_domain, const std::string& recipient,
                   const std::string& sender) {
    char reply[limits::line_buffer];
    debug_log3("checkSenderAccount: helo cmd %s", helo_domain.c_str());
    send_line(server, "HELO %s", helo_domain.c_str());
    if (read_probe_reply(server, reply, sizeof reply) != 0) return ProbeOutcome::unanswered;
    debug_log3("checkSenderAccount: from cmd %s", recipient.c_str());
    send_line(server, "MAIL FROM:<%s>", recipient.c_str());
    std::string mail_reply, rcpt_reply;
    if (!read_final_line(server, reply, mail_reply)) return ProbeOutcome::unanswered;
    debug_log3("checkSenderAccount: rcpt cmd %s", sender.c_str());
    send_line(server, "RCPT TO:<%s>", sender.c_str());
    if (!read_final_line(server, reply, rcpt_reply)) return ProbeOutcome::unanswered;
    const ProbeOutcome outcome = outcome_of_replies(mail_reply, rcpt_reply);
    if (outcome == ProbeOutcome::unanswered)
        debug_log3("checkSenderAccount: MAIL not taken (%s): the sender's server said nothing of the sender",
                   mail_reply.c_str());
    return outcome;
}

}  // namespace

int read_probe_reply(int socket, char* buffer, std::size_t size) {
    if (read_whole_reply(socket, buffer, size) >= 0) return 0;
    buffer[size - 1] = '\0';  // a read that failed after a CR leaves no terminator
    debug_log2("read_repay fails: %s", buffer);
    return -1;
}

ProbeOutcome probe_dialogue(int server, const std::string& helo_domain, const std::string& recipient,
                            const std::string& sender) {
    char greeting[limits::line_buffer];
    if (read_whole_reply(server, greeting, sizeof greeting) < 0) return ProbeOutcome::unanswered;
    const ProbeOutcome outcome = probe(server, helo_domain, recipient, sender);
    send_line(server, "QUIT");
    read_whole_reply(server, greeting, sizeof greeting);
    return outcome;
}

namespace {

ProbeOutcome call_back(const SessionPolicy& record) {
    debug_log3("checkSenderAccount: %u", now());
    const std::string recipient = record.recipients.empty() ? std::string() : record.recipients.front();
    const std::string helo_domain = after_first_at(recipient);
    if (!record.mail_from || record.mail_from->find('@') == std::string::npos) return ProbeOutcome::unusable;
    const std::string& sender = *record.mail_from;
    // An address with a line break inside would add a command of the client's choosing.
    if (!is_safe_path_text(sender) || !is_safe_path_text(recipient)) return ProbeOutcome::unusable;
    // The call-back only adds to a score: a server that stalls costs it its
    // time, never the mail's answer.
    const platform::StepDeadline call_back_time(timeouts::sender_check_seconds);
    MailServerWalk walk{may_probe};
    UniqueFd server(connect_to_sender_server(record, after_first_at(sender), walk));
    if (!server && walk.refused > 0) {
        debug_log3("checkSenderAccount: %u ret: %d (no probe)", now(), 0);
        return ProbeOutcome::not_made;
    }
    if (!server) return ProbeOutcome::unanswered;
    const ProbeOutcome outcome = probe_dialogue(server.get(), helo_domain, recipient, sender);
    server.reset();
    debug_log3("checkSenderAccount: %u ret: %d", now(), result_of(outcome));
    return outcome;
}

// The sessions share what the senders' servers said, so that one sender's
// mails make one probe, and no domain's server gets more than a few a minute.
ProbeOutcome call_back_once(const SessionPolicy& record) {
    CallbackCache* cache = callback_cache();
    if (!cache || !record.mail_from || record.mail_from->find('@') == std::string::npos) return call_back(record);
    const std::string& sender = *record.mail_from;
    const std::time_t clock = std::time(nullptr);
    if (const auto word = cache->find(sender, clock)) {
        const bool accepted = *word == CallbackWord::accepted;
        debug_log3("checkSenderAccount: %s %s, from the cache", sender.c_str(), accepted ? "taken" : "refused");
        return accepted ? ProbeOutcome::accepted : ProbeOutcome::refused;
    }
    if (!cache->take_probe(after_first_at(sender), clock)) {
        debug_log3("checkSenderAccount: %s not probed: its domain's server had %u probes this minute", sender.c_str(),
                   limits::callback_probes_per_domain_minute);
        return ProbeOutcome::not_made;
    }
    const ProbeOutcome outcome = call_back(record);
    if (is_kept(outcome))
        cache->keep(sender, outcome == ProbeOutcome::accepted ? CallbackWord::accepted : CallbackWord::refused, clock);
    return outcome;
}

}  // namespace

int checkSenderAccount(const SessionPolicy& record, bool* failed) {
    const ProbeOutcome outcome = call_back_once(record);
    if (failed) *failed = outcome == ProbeOutcome::unanswered;
    return result_of(outcome);
}

}  // namespace tarnwick
