#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The mail log: one syslog record per mail (facility mail, priority info,
// ident "Tarnwick"), written when the mail's fate is known, whatever the
// trace flags say. Fields are key=value pairs separated by blanks.
namespace tarnwick {

struct MailLogRecord {
    long session = 0;            // the session's process id
    std::string client;          // address
    std::string server;          // address:port, IPv6 in brackets
    std::string from;
    std::vector<std::string> to;
    std::uint64_t size = 0;
    std::string road;            // passed, captured, oversize or gateway
    std::string virus;           // off, clean, failed or the virus name
    std::string spam;            // off, failed, or score/threshold
    std::string spam_rules;      // the rules that decided, comma-separated (may be empty)
    // The sender checks' results when they ran (empty spf when they did not):
    // one for SPF, one per signature for DKIM in the mail's order ("none"
    // for an unsigned mail), one for DMARC.
    std::string spf;
    std::vector<std::string> dkim;
    std::string dmarc;
    // The DNS block lists that list the client ("ZONE:WEIGHT" each, then
    // "sum:N"); empty when none does.
    std::vector<std::string> dnsbl;
    std::vector<std::string> actions;
    std::string quarantine;      // the held copy's id, when there is one
    std::string reply;           // the final reply the client got
    std::string tls;             // the legs under TLS: client, server, both or none
    long ms = 0;                 // from the end of data to the final reply
};

// A value as it goes into the record: as it is when it holds only printable
// characters other than blank, quote, backslash and "="; otherwise in double
// quotes, a quote and a backslash escaped with a backslash and any other
// byte outside printable ASCII as \xHH. No value can add a field or a line.
std::string mail_log_value(std::string_view value);

// A list as one value (before the quoting above): the items joined by ",",
// a "," or a backslash inside an item preceded by a backslash, so that a
// recipient holding "," (a quoted local part may) reads back as one: split
// at every "," not escaped, then take the backslashes off.
std::string mail_log_list(const std::vector<std::string>& items);

// The record's text: session client server from to size road virus spam
// [rules] [spf dkim dmarc] [dnsbl] action [quarantine] reply tls ms, in that order.
std::string format_mail_log(const MailLogRecord& record);

void write_mail_log(const MailLogRecord& record);

}  // namespace tarnwick
