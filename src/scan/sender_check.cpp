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

// The dialogue after the greeting: HELO, MAIL FROM the recipient, RCPT TO
// the sender. -1 when the sender is refused or a reply cannot be read (the
// latter also sets unanswered).
int probe(int server, const std::string& helo_domain, const std::string& recipient, const std::string& sender,
          bool& unanswered) {
    char reply[limits::line_buffer];
    unanswered = true;
    debug_log3("checkSenderAccount: helo cmd %s", helo_domain.c_str());
    send_line(server, "HELO %s", helo_domain.c_str());
    if (read_probe_reply(server, reply, sizeof reply) != 0) return -1;
    debug_log3("checkSenderAccount: from cmd %s", recipient.c_str());
    send_line(server, "MAIL FROM:<%s>", recipient.c_str());
    if (read_whole_reply(server, reply, sizeof reply) < 0) return -1;
    debug_log3("checkSenderAccount: rcpt cmd %s", sender.c_str());
    send_line(server, "RCPT TO:<%s>", sender.c_str());
    const int length = read_whole_reply(server, reply, sizeof reply);
    if (length < 0) return -1;
    unanswered = false;
    return reply_begins_with(final_line_of(reply, length), "5") ? -1 : 0;
}

}  // namespace

int read_probe_reply(int socket, char* buffer, std::size_t size) {
    if (read_whole_reply(socket, buffer, size) >= 0) return 0;
    buffer[size - 1] = '\0';  // a read that failed after a CR leaves no terminator
    debug_log2("read_repay fails: %s", buffer);
    return -1;
}

namespace {

// The call-back itself; unanswered when the server could not be reached or
// stopped answering before it gave its word on the sender.
int call_back(const SessionPolicy& record, bool& unanswered) {
    debug_log3("checkSenderAccount: %u", now());
    const std::string recipient = record.recipients.empty() ? std::string() : record.recipients.front();
    const std::string helo_domain = after_first_at(recipient);
    if (!record.mail_from || record.mail_from->find('@') == std::string::npos) return -1;
    const std::string& sender = *record.mail_from;
    // An address with a line break inside would add a command of the client's choosing.
    if (!is_safe_path_text(sender) || !is_safe_path_text(recipient)) return -1;
    // The call-back only adds to a score: a server that stalls costs it its
    // time, never the mail's answer.
    const platform::StepDeadline call_back_time(timeouts::sender_check_seconds);
    MailServerWalk walk{may_probe};
    UniqueFd server(connect_to_sender_server(record, after_first_at(sender), walk));
    if (!server && walk.refused > 0) {
        debug_log3("checkSenderAccount: %u ret: %d (no probe)", now(), 0);
        return 0;
    }
    unanswered = true;
    if (!server) return -1;
    char greeting[limits::line_buffer];
    if (read_whole_reply(server.get(), greeting, sizeof greeting) < 0) {
        server.reset();
        debug_log3("checkSenderAccount: %u ret: %d", now(), -1);
        return -1;
    }
    const int result = probe(server.get(), helo_domain, recipient, sender, unanswered);
    send_line(server.get(), "QUIT");
    read_whole_reply(server.get(), greeting, sizeof greeting);
    server.reset();
    debug_log3("checkSenderAccount: %u ret: %d", now(), result);
    return result;
}

}  // namespace

int checkSenderAccount(const SessionPolicy& record, bool* failed) {
    bool unanswered = false;
    const int result = call_back(record, unanswered);
    if (failed) *failed = unanswered;
    return result;
}

}  // namespace tarnwick
