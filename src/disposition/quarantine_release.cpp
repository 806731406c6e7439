/*
 * Sends a held copy to the recipients chosen for release. release_copy groups them by server,
 * opens one connection for each group and runs one SMTP transaction on it: greeting, EHLO with TLS
 * where it applies, sender, recipients, then the copy through doDeliver. A step that fails before
 * the copy is accepted ends the release, and the server's reply or a fixed sentence travels back
 * as the outcome.
 */
#include "disposition/quarantine_release.hpp"

#include <map>
#include <strings.h>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "common/timeouts.hpp"
#include "disposition/delivery.hpp"
#include "net/connect_timeout.hpp"
#include "net/line_io.hpp"
#include "net/mx_walk.hpp"
#include "net/server_extensions.hpp"
#include "net/server_reply.hpp"
#include "net/starttls.hpp"
#include "net/tls.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

namespace {

constexpr const char* release_helo = "EHLO tarnwick-quarantine";
constexpr const char* release_helo_plain = "HELO tarnwick-quarantine";

// Without an @, rfind gives npos, npos + 1 wraps to 0 and the whole address is taken as the
// domain.
std::string domain_of(const std::string& address) { return address.substr(address.rfind('@') + 1); }

// The relay domain's server for an address, or empty (its exchangers then).
std::string relay_server_of(const std::string& address, const std::vector<RelayDomain>& relay_domains) {
    for (const auto& entry : relay_domains)
        if (strcasecmp(entry.domain.c_str(), domain_of(address).c_str()) == 0) return entry.server;
    return {};
}

// One reply; its final line, or empty when none came.
std::string reply_to(int server, const std::string& command) {
    // An empty command only reads, as for the server's greeting, which comes unasked. The command
    // is an argument to %s, so a percent sign in an address is not read as a format.
    if (!command.empty() && send_line(server, "%s", command.c_str()) != 0) return {};
    char line[limits::line_buffer];
    const int length = read_whole_reply(server, line, sizeof line);
    return length < 0 ? std::string() : std::string(line, static_cast<std::size_t>(length));
}

// Greeted with EHLO (HELO when refused), upgraded to TLS where the setting
// and the server allow. False when the link was lost.
bool greet(int server) {
    std::string lines;
    char line[limits::line_buffer];
    if (send_line(server, "%s", release_helo) != 0) return false;
    const int length = read_whole_reply(server, line, sizeof line, &lines);
    if (length < 0) return false;
    if (!reply_begins_with(final_line_of(line, length), "2")) return reply_begins_with(reply_to(server, release_helo_plain), "2");
    ServerExtensions extensions;
    extensions.note_ehlo_reply(lines);
    // Without the setting or the server's offer the session goes on in plain text; once an upgrade
    // is tried, its failure ends the session.
    if (!tls_server_leg_on() || !extensions.has("STARTTLS")) return true;
    if (upgrade_to_tls(server) != TlsUpgrade::secured) return false;
    // What the server offered before TLS no longer counts, so it is greeted again.
    return reply_begins_with(reply_to(server, release_helo), "2");
}

ReleaseOutcome failed(std::string reply) { return {false, reply.empty() ? "no reply from the server" : reply}; }

// One transaction with one server for some of the recipients.
ReleaseOutcome deliver_to(int server, const std::string& copy_path, const QuarantineRecord& record,
                          const std::vector<std::string>& recipients) {
    const std::string greeting = reply_to(server, "");
    if (!reply_begins_with(greeting, "2")) return failed(greeting);
    if (!greet(server)) return failed("the server's greeting to EHLO failed");
    if (!is_safe_path_text(record.sender)) return failed("the sender cannot go into a command");
    std::string reply = reply_to(server, "MAIL FROM:<" + record.sender + ">");
    if (!reply_begins_with(reply, "2")) return failed(reply);
    // One refused recipient ends the transaction before any data, so the group does not get the
    // mail in part.
    for (const auto& recipient : recipients) {
        if (!is_safe_path_text(recipient)) return failed("a recipient cannot go into a command");
        reply = reply_to(server, "RCPT TO:<" + recipient + ">");
        if (!reply_begins_with(reply, "2")) return failed(reply);
    }
    SessionPolicy mail;
    mail.spool_path = copy_path;
    std::string refusal;
    if (doDeliver(server, mail, "", false, &refusal) != 1) {
        // Leaves just the last line of the refusal: 550-a CRLF 550 b CRLF loses its final CRLF,
        // and the cut after the remaining one gives 550 b.
        if (refusal.size() >= 2) refusal.resize(refusal.size() - 2);
        return failed(refusal.substr(refusal.rfind("\r\n") == std::string::npos ? 0 : refusal.rfind("\r\n") + 2));
    }
    (void)reply_to(server, "QUIT");
    // The copy was already accepted at the end of data, so the answer to QUIT does not change the
    // outcome.
    return {true, "accepted"};
}

UniqueFd connect_for(const std::string& recipient, const std::vector<RelayDomain>& relay_domains) {
    const std::string server = relay_server_of(recipient, relay_domains);
    if (!server.empty()) return UniqueFd(connect_timeout(server.c_str(), network::smtp_port));
    MailServerWalk walk;
    return UniqueFd(connect_mail_server(domain_of(recipient).c_str(), walk));
}

}  // namespace

ReleaseOutcome release_copy(const std::string& copy_path, const QuarantineRecord& record,
                            const std::vector<std::string>& recipients, const std::vector<RelayDomain>& relay_domains) {
    // Recipients that share a server go in one transaction.
    std::map<std::string, std::vector<std::string>> by_server;
    for (const auto& recipient : recipients) {
        const std::string server = relay_server_of(recipient, relay_domains);
        // The mx: prefix keeps a domain reached through its exchangers apart from a relay server
        // of the same name. Two domains relayed to relay1 share one group, while a domain with no
        // relay entry gets its own.
        by_server[server.empty() ? "mx:" + domain_of(recipient) : server].push_back(recipient);
    }
    // With no recipients this is the answer: accepted, with nothing sent.
    ReleaseOutcome outcome{true, ""};
    for (const auto& [server_key, group] : by_server) {
        const platform::StepDeadline release_time(timeouts::forward_seconds);
        UniqueFd server = connect_for(group.front(), relay_domains);
        if (!server) return failed("no connection to the server of " + domain_of(group.front()));
        outcome = deliver_to(server.get(), copy_path, record, group);
        // The first failure ends the loop: groups earlier in key order already have their mail,
        // and later ones are not tried.
        if (!outcome.accepted) return outcome;
    }
    return outcome;
}

}  // namespace tarnwick
