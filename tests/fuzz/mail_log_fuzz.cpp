// Arbitrary senders, recipients and replies through the mail log record,
// with the sender checks' fields in every other input (the recipients then
// also stand as the DKIM results and the block lists' items, the reply as
// the DMARC result).
// Properties: the record is one line of single-blank-separated key=value
// fields, its keys exactly the record's own in their order, and read back
// (quoting undone, then the list split at every "," no backslash escapes)
// every value, each recipient and DKIM result among them, is what went in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "events/mail_log.hpp"

namespace {

// The input's parts, split at each 0x00 byte: sender, reply, then recipients.
std::vector<std::string> parts_of(std::string_view input) {
    std::vector<std::string> parts(1);
    for (const char c : input) {
        if (c == '\0') parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One value at text[at...]: bare up to the next blank, or quoted.
std::string read_value(std::string_view text, std::size_t& at) {
    std::string value;
    if (at >= text.size() || text[at] != '"') {
        while (at < text.size() && text[at] != ' ') {
            if (text[at] == '"' || text[at] == '\\' || text[at] == '=') std::abort();  // bare only when plain
            value += text[at++];
        }
        if (value.empty()) std::abort();
        return value;
    }
    for (++at;; ++at) {
        if (at >= text.size()) std::abort();  // a quote never closed
        const char c = text[at];
        if (c == '"') break;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++at >= text.size()) std::abort();
        if (text[at] == '"' || text[at] == '\\') {
            value += text[at];
        } else if (text[at] == 'x' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 &&
                   hex_digit(text[at + 2]) >= 0) {
            value += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            std::abort();  // no other escape is written
        }
    }
    ++at;
    return value;
}

std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    if (value.empty()) return items;
    items.emplace_back();
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '\\') {
            if (++at >= value.size() || (value[at] != ',' && value[at] != '\\')) std::abort();
            items.back() += value[at];
        } else if (value[at] == ',') {
            items.emplace_back();
        } else {
            items.back() += value[at];
        }
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = parts_of({reinterpret_cast<const char*>(data), size});
    tarnwick::MailLogRecord record;
    record.from = parts[0];
    record.reply = parts.size() > 1 ? parts[1] : "";
    for (std::size_t i = 2; i < parts.size(); ++i) record.to.push_back(parts[i]);
    record.road = "captured";
    record.actions = {"delivered"};
    const bool checked = parts.size() % 2 == 1;
    if (checked) {
        record.spf = "pass";
        record.dkim = record.to;
        record.dmarc = record.reply + "!";
        record.dnsbl = record.to;
    }
    const std::string text = tarnwick::format_mail_log(record);
    if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) std::abort();

    std::vector<std::string> keys = {"session", "client", "server", "from", "to",  "size", "road",
                                     "virus",   "spam",   "action", "reply", "tls", "ms"};
    const std::size_t action = 9;
    if (checked) keys.insert(keys.begin() + action, {"spf", "dkim", "dmarc"});
    const bool listed = checked && !record.dnsbl.empty();
    if (listed) keys.insert(keys.begin() + action + 3, "dnsbl");
    std::vector<std::string> values;
    std::size_t at = 0;
    for (const std::string& key : keys) {
        if (at > 0 && (at >= text.size() || text[at++] != ' ')) std::abort();
        if (text.compare(at, key.size() + 1, key + "=") != 0) std::abort();
        at += key.size() + 1;
        values.push_back(read_value(text, at));
    }
    if (at != text.size()) std::abort();
    const std::size_t reply = checked ? (listed ? 14 : 13) : 10;
    if (values[3] != record.from || values[reply] != record.reply) std::abort();
    // An empty list and a list of one empty recipient are both written empty;
    // the proxy never accepts an empty recipient.
    const bool one_empty = record.to.size() == 1 && record.to[0].empty();
    if (!one_empty && split_list(values[4]) != record.to) std::abort();
    if (checked && (values[action] != "pass" || values[action + 2] != record.dmarc)) std::abort();
    if (checked && !one_empty && split_list(values[action + 1]) != record.dkim) std::abort();
    if (listed && !one_empty && split_list(values[action + 3]) != record.dnsbl) std::abort();
    return 0;
}
