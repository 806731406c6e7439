#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "policy/authentication_outcome.hpp"
#include "policy/mail_figures.hpp"

namespace tarnwick {

// Action bits, one encoding for every action set of the record and the rules.
inline constexpr std::uint32_t action_deliver = 1;
inline constexpr std::uint32_t action_forward = 2;
inline constexpr std::uint32_t action_quarantine = 4;
inline constexpr std::uint32_t action_drop = 8;

struct RelayDomain {
    std::string domain;  // as written in the file; matched without regard to case
    std::string server;  // dotted quad of the domain's mail server
};

// One line of smtp_relay_ip: an IPv4 network as address and dotted mask, or
// an IPv6 network as address and prefix length.
struct RelayIp {
    std::string address;
    std::string mask;  // IPv4; empty for an IPv6 network
    int prefix = -1;   // IPv6; -1 for an IPv4 line
    bool is_ipv6() const { return prefix >= 0; }
};

struct SpamRule {
    std::string name;  // "LOCAL_<word 2>_<word 1>", the name spamd reports
    std::string forward_to;
    std::uint32_t spam = 0;
    std::uint32_t train = 0;
    std::uint32_t actions = 0;
};

// Why the virus check stopped before the mail's end, when it did: at one of
// the scanner's limits, or at an encrypted archive or document.
enum class Unfinished : std::uint8_t { no, limits, encrypted };

// The state of the mail currently passing through the session; cleared at
// every MAIL FROM except the fields that reset_for_mail puts back.
struct MailState {
    std::optional<std::string> mail_from;
    std::optional<std::string> subject;
    std::uint32_t mail_size = 0;
    std::uint32_t is_spam = 0;
    std::uint32_t is_virus = 0;
    std::int32_t spam_score = 0;
    std::uint32_t has_subject = 0;
    std::uint32_t domain_rcpt_ok = 0;
    std::uint32_t oversize = 0;
    std::uint32_t train = 0;
    std::uint32_t actions = 0;
    std::uint32_t relay_ok = 0;  // kept across mails
    std::string forward_to;
    std::vector<std::string> recipients;  // in order of acceptance, no two equal
    std::string client_ip;                // kept; dotted IPv4 or IPv6 text
    std::string server_ip;                // kept; dotted IPv4 or IPv6 text
    std::string virus_name;
    std::string spool_path;
    // The mail as its recipient gets it, for the scanners: a second file when
    // the spool's form differs (stuffing dots); empty when the spool file serves.
    std::string scan_path;
    // The scan step that failed or ran out of time; empty when every step ran.
    std::string failed_scan;
    // The virus check ran but the scanner stopped before the mail's end (a
    // failed scan too: neither a virus nor clean).
    Unfinished virus_unfinished = Unfinished::no;
    // A check that is on left the mail alone because of its size (its scan
    // size, or the capture limit).
    std::uint32_t virus_size_skipped = 0;
    std::uint32_t spam_size_skipped = 0;
    // The client's reverse name for the Received line spamd reads: a name
    // whose own addresses hold the client's; empty when it has none.
    std::string client_name;
    // The server's whole reply (CR LF lines) when it refused the delivered
    // mail; empty when it took it or gave no reply.
    std::string delivery_reply;
    std::string helo_name;  // kept
    std::uint32_t ehlo_used = 0;  // kept: a moved session greets its new server as the client did
    std::string store_name;
    std::string store_date;
    // For the mail log: which scans ran, what spamd reported, what became of
    // the mail ("delivered", "tagged", "notice", "quarantined", "forwarded",
    // "dropped", "trained") and the held copy's id.
    std::uint32_t virus_scanned = 0;
    std::uint32_t spam_scored = 0;
    std::string spamd_rules;
    std::vector<std::string> done;
    std::string quarantine_id;
    // What the sender checks found (SPF, DKIM, DMARC), when they ran.
    AuthenticationOutcome authentication;
    // For the operator's figures: what each step took and which scanner failed.
    MailFigures figures;
};

// The appliance's policy, loaded once per connection.
struct PolicySettings {
    std::vector<RelayDomain> relay_domains;
    std::vector<RelayIp> relay_ips;
    std::vector<SpamRule> spam_rules;
    std::uint32_t virus_check = 0;
    std::uint32_t virus_scan = 0;
    std::uint32_t virus_actions = 0;
    std::uint32_t virus_notify = 0;
    std::string virus_forward_to;
    std::string virus_tag;
    std::uint32_t spam_check = 0;
    std::uint32_t spam_actions = 0;
    std::int32_t spam_threshold = 0;
    std::uint32_t score_tag = 0;
    std::uint32_t sender_check = 0;
    std::string spam_forward_to;
    std::string spam_tag;
    std::uint32_t bayes_check = 0;
    std::uint32_t spamd_check = 0;
    std::int32_t checksum_check = 0;
    std::uint32_t max_mail_size = 0;
    std::uint32_t spam_scan_size = 0;
    std::uint32_t virus_scan_size = 0;
    std::string oversize_tag;
    unsigned char hw_addr[6] = {};
};

// A DNS block list that lists the client, and its weight.
struct BlockListing {
    std::string zone;
    int weight = 0;
};

// One record per connection: the policy beside the current mail's state.
struct SessionPolicy : MailState, PolicySettings {
    // The block lists that list the client (their sum under the threshold),
    // in the setting's order; kept for every mail of the connection.
    std::vector<BlockListing> block_listings;
    // The file the scanners read: the mail as its recipient gets it.
    const std::string& scanned_file() const { return scan_path.empty() ? spool_path : scan_path; }
    // Notes a scan step that failed; the first one is kept.
    void note_failed_scan(const char* step) {
        if (failed_scan.empty()) failed_scan = step;
    }
};

// Stores at most capacity - 1 characters of value in a text field.
void set_text(std::string& field, std::string_view value, std::size_t capacity = limits::text_field);

}  // namespace tarnwick
