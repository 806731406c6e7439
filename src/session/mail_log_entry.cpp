#include "session/mail_log_entry.hpp"

#include <unistd.h>

#include "common/network.hpp"
#include "events/mail_log.hpp"
#include "events/shared_figures.hpp"
#include "net/line_io.hpp"
#include "net/socket_address.hpp"
#include "net/tls.hpp"
#include "session/block_list_check.hpp"

namespace tarnwick {

namespace {

// A scan that did not read the mail to its end says where it stopped.
std::string virus_field(const SessionPolicy& record) {
    if (record.virus_size_skipped) return "size";
    if (!record.virus_scanned) return "off";
    if (record.virus_unfinished == Unfinished::limits) return "limits";
    if (record.virus_unfinished == Unfinished::encrypted) return "encrypted";
    if (record.failed_scan == "virus check" || record.failed_scan == "scan view") return "failed";
    return record.is_virus ? record.virus_name : "clean";
}

std::string spam_field(const SessionPolicy& record) {
    if (record.spam_size_skipped) return "size";
    if (!record.spam_scored) return "off";
    if (record.failed_scan == "spam check") return "failed";
    return std::to_string(record.spam_score) + "/" + std::to_string(record.spam_threshold);
}

std::vector<std::string> actions_of(const SessionPolicy& record, std::string_view reply) {
    std::vector<std::string> actions = record.done;
    if (reply_begins_with(reply, "5")) actions.emplace_back("refused");
    if (reply_begins_with(reply, "4")) actions.emplace_back("deferred");
    if (actions.empty() && reply_begins_with(reply, "2")) actions.emplace_back("delivered");
    return actions;
}

// The verdict of a mail that was scanned to one; none when no scan ran or one failed.
std::optional<std::string_view> verdict_of(const SessionPolicy& record) {
    if (record.is_virus) return "virus";
    if (record.is_spam) return "spam";
    if ((record.virus_scanned || record.spam_scored) && record.failed_scan.empty()) return "clean";
    return std::nullopt;
}

// What the sender checks found, as the mail log has it; nothing when they did not run.
void add_authentication(MailLogRecord& entry, const AuthenticationOutcome& outcome) {
    if (!outcome.checked) return;
    entry.spf = auth_result_name(outcome.spf.result);
    for (const DkimOutcome& signature : outcome.dkim) entry.dkim.emplace_back(auth_result_name(signature.result));
    if (entry.dkim.empty()) entry.dkim.emplace_back(auth_result_name(AuthResult::none));
    entry.dmarc = auth_result_name(outcome.dmarc.result);
}

std::string tls_legs(const Session& session) {
    const bool server = session.server && tls_active(session.server.get());
    if (session.client_tls && server) return "both";
    if (session.client_tls) return "client";
    return server ? "server" : "none";
}

}  // namespace

void log_spliced_session(const Session& session, unsigned long long bytes_from_client) {
    MailLogRecord entry;
    entry.session = static_cast<long>(getpid());
    entry.client = session.record.client_ip;
    entry.server = endpoint_text(session.server_address, network::smtp_port);
    entry.size = bytes_from_client;
    entry.road = "passed";
    entry.virus = entry.spam = "off";
    entry.tls = "passthrough";
    write_mail_log(entry);
    count_mail(MailTally{entry.road, std::nullopt, {}, MailFigures{}});
}

MailLogRecord mail_log_record(const Session& session, std::string_view road, std::string_view reply,
                              platform::Clock::time_point final_dot) {
    const SessionPolicy& record = session.record;
    MailLogRecord entry;
    entry.session = static_cast<long>(getpid());
    entry.client = record.client_ip;
    entry.server = endpoint_text(session.server_address, network::smtp_port);
    entry.from = record.mail_from.value_or("");
    entry.to = record.recipients;
    entry.size = record.mail_size;
    entry.road = road;
    entry.virus = virus_field(record);
    entry.spam = spam_field(record);
    if (record.spam_scored) entry.spam_rules = record.spamd_rules;
    add_authentication(entry, record.authentication);
    entry.dnsbl = block_list_log_items(record.block_listings);
    entry.actions = actions_of(record, reply);
    entry.quarantine = record.quarantine_id;
    entry.reply = reply;
    entry.tls = tls_legs(session);
    entry.ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - final_dot).count());
    return entry;
}

// The figures count the mail where its record is written, from the same
// record: the log and the figures never disagree on a mail.
void log_mail(const Session& session, std::string_view road, std::string_view reply,
              platform::Clock::time_point final_dot) {
    const MailLogRecord entry = mail_log_record(session, road, reply, final_dot);
    write_mail_log(entry);
    const SessionPolicy& record = session.record;
    count_mail(MailTally{road, verdict_of(record), entry.actions, record.figures, &record.authentication});
}

}  // namespace tarnwick
