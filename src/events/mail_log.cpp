/*
 * Builds the one-line text of a mail's record and passes it on to be logged. format_mail_log
 * appends the fields in a fixed order through add_field, which sends each value through
 * mail_log_value. List fields go through mail_log_list first and are thus escaped twice: the item
 * a,b becomes a\,b in the list, and the backslash then makes the whole value quoted, as "a\\,b". A
 * reader undoes the quoting first and splits the list afterwards.
 */
#include "events/mail_log.hpp"

#include <cstdio>

#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

constexpr char first_printable = 0x21;  // "!": the blank is not among them
constexpr char last_printable = 0x7e;

bool is_plain(char c) { return c >= first_printable && c <= last_printable && c != '"' && c != '\\' && c != '='; }

constexpr char list_separator = ',';
constexpr char list_escape = '\\';

}  // namespace

std::string mail_log_list(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        // Compares addresses, not texts, so a later item equal to the first still gets its
        // separator.
        if (&item != &items.front()) text += list_separator;
        for (const char c : item) {
            if (c == list_separator || c == list_escape) text += list_escape;
            text += c;
        }
    }
    return text;
}

namespace {

void add_field(std::string& text, const char* key, std::string_view value) {
    if (!text.empty()) text += ' ';
    text.append(key).append("=").append(mail_log_value(value));
}

}  // namespace

std::string mail_log_value(std::string_view value) {
    // An empty value does not count as plain and comes out as "", so its key is still followed by
    // a value.
    bool plain = !value.empty();
    for (const char c : value) plain = plain && is_plain(c);
    if (plain) return std::string(value);
    std::string quoted = "\"";
    for (const char c : value) {
        // char may be signed: without the cast the byte 0xC3 would reach %02X as a negative int
        // and print as FFFFFFC3, cut to fit the buffer.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < ' ' || byte > static_cast<unsigned char>(last_printable)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string format_mail_log(const MailLogRecord& record) {
    std::string text;
    add_field(text, "session", std::to_string(record.session));
    add_field(text, "client", record.client);
    add_field(text, "server", record.server);
    add_field(text, "from", record.from);
    add_field(text, "to", mail_log_list(record.to));
    add_field(text, "size", std::to_string(record.size));
    add_field(text, "road", record.road);
    add_field(text, "virus", record.virus);
    add_field(text, "spam", record.spam);
    if (!record.spam_rules.empty()) add_field(text, "rules", record.spam_rules);
    // The spf text alone decides for all three fields, so dkim and dmarc are left out when it is
    // empty, whatever they hold.
    if (!record.spf.empty()) {
        add_field(text, "spf", record.spf);
        add_field(text, "dkim", mail_log_list(record.dkim));
        add_field(text, "dmarc", record.dmarc);
    }
    if (!record.dnsbl.empty()) add_field(text, "dnsbl", mail_log_list(record.dnsbl));
    add_field(text, "action", mail_log_list(record.actions));
    if (!record.quarantine.empty()) add_field(text, "quarantine", record.quarantine);
    add_field(text, "reply", record.reply);
    add_field(text, "tls", record.tls);
    add_field(text, "ms", std::to_string(record.ms));
    return text;
}

void write_mail_log(const MailLogRecord& record) { log_mail_record(format_mail_log(record).c_str()); }

}  // namespace tarnwick
