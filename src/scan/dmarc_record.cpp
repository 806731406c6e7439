/*
 * Reads the text of a TXT record as a DMARC record, in one pass and without copying it: the tags
 * are views into the caller's text. is_dmarc_record judges the first piece alone;
 * read_dmarc_record asks it first, then has each_tag hand over the later pieces as name and value.
 * Small word readers turn a value into an enum or a number, or give nullopt, which leaves the
 * record's default in place. The policy tags and the report address are judged together once the
 * tags have been read, since a bad policy can still be made good by a report address.
 */
#include "scan/dmarc_record.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace tarnwick {

namespace {

constexpr std::string_view version = "DMARC1";

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_wsp(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_wsp(text.back())) text.remove_suffix(1);
    return text;
}

// The sizes are compared first because a string_view has no closing NUL: strncasecmp then stays
// within both texts, and "r" does not match "reject".
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The cast matters: a byte above 127 may be negative as a char, which isalpha may not be given.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

struct Tag {
    std::string_view name, value;
};

// One tag of the list: its name up to the "=", both trimmed; false for a
// piece without "=" or without a name.
bool read_tag(std::string_view piece, Tag& tag) {
    // The first "=" parts the tag, so a value may hold more of them, as a report URI with a query
    // does.
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return false;
    tag.name = trimmed(piece.substr(0, equals));
    tag.value = trimmed(piece.substr(equals + 1));
    return !tag.name.empty();
}

std::optional<DmarcPolicy> policy_named(std::string_view word) {
    if (same_word(word, "none")) return DmarcPolicy::none;
    if (same_word(word, "quarantine")) return DmarcPolicy::quarantine;
    if (same_word(word, "reject")) return DmarcPolicy::reject;
    return std::nullopt;
}

std::optional<DmarcAlignment> alignment_named(std::string_view word) {
    if (same_word(word, "r")) return DmarcAlignment::relaxed;
    if (same_word(word, "s")) return DmarcAlignment::strict;
    return std::nullopt;
}

// 1 to 3 digits, at most 100.
std::optional<int> percent_named(std::string_view word) {
    // Three digits at most also keep the sum below from overflowing. "007" reads as 7; "101" and
    // "-1" give nullopt, so the caller keeps its default.
    if (word.empty() || word.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : word) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 100) return std::nullopt;
    return value;
}

// A character a URI may hold outside its "%" escapes (the comma and the
// semicolon part the list and the tags, so they are never part of one).
bool is_uri_character(char c) {
    // strchr also finds the closing NUL of its list, so a NUL byte has to be ruled out before the
    // call.
    return is_alpha(c) || is_digit(c) || (c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+=", c) != nullptr);
}

// A report address: a URI (a scheme, a colon, URI characters and "%"
// escapes), with or without a size limit "!" digits and a unit.
bool is_report_uri(std::string_view uri) {
    // The last "!" may begin a size limit or be part of the URI itself. In "mailto:x!10m" the unit
    // goes, "10" is all digits and the URI is cut to "mailto:x"; in "mailto:x!y" nothing is cut
    // and the "!" passes as a URI character.
    const std::size_t bang = uri.rfind('!');
    if (bang != std::string_view::npos) {
        std::string_view limit = uri.substr(bang + 1);
        if (!limit.empty() && std::strchr("kmgt", limit.back()) != nullptr) limit.remove_suffix(1);
        bool digits = !limit.empty();
        for (char c : limit) digits = digits && is_digit(c);
        if (digits) uri = uri.substr(0, bang);
    }
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri.front())) return false;
    for (char c : uri.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    for (std::size_t at = colon + 1; at < uri.size(); ++at) {
        if (uri[at] == '%') {
            // Both hex digits must lie within the text: "%4" at its end is refused. The step of 2
            // lands on the second digit and the loop's own step moves past it.
            if (at + 2 >= uri.size() || !is_hex(uri[at + 1]) || !is_hex(uri[at + 2])) return false;
            at += 2;
        } else if (!is_uri_character(uri[at])) {
            return false;
        }
    }
    return true;
}

bool has_report_uri(std::string_view list) {
    while (true) {
        const std::size_t comma = list.find(',');
        // Without a comma the count is npos, so substr gives the rest of the list. An empty piece
        // has no colon and counts as no address.
        if (is_report_uri(trimmed(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The tags of a record after its version, in order, each given to visit.
template <typename Visit>
void each_tag(std::string_view text, Visit visit) {
    // The first piece is skipped unread, as is_dmarc_record has already found the version there.
    // Empty pieces, such as the one after a final semicolon, fail in read_tag and are passed over.
    bool first = true;
    while (true) {
        const std::size_t semicolon = text.find(';');
        Tag tag;
        if (!first && read_tag(text.substr(0, semicolon), tag)) visit(tag);
        first = false;
        if (semicolon == std::string_view::npos) return;
        text.remove_prefix(semicolon + 1);
    }
}

}  // namespace

bool is_dmarc_record(std::string_view text) {
    Tag tag;
    const std::size_t semicolon = text.find(';');
    // read_tag trims blanks, so this test is what refuses a record with a blank before its "v".
    if (text.empty() || (text.front() != 'v' && text.front() != 'V')) return false;
    return read_tag(text.substr(0, semicolon), tag) && same_word(tag.name, "v") && tag.value == version;
}

std::optional<DmarcRecord> read_dmarc_record(std::string_view text) {
    if (!is_dmarc_record(text)) return std::nullopt;
    DmarcRecord record;
    bool policy_seen = false, subdomain_seen = false, dkim_seen = false, spf_seen = false, percent_seen = false;
    bool reports_seen = false;
    // The starting values decide what a missing tag means: without p= the policy is not valid,
    // while without sp= nothing is wrong.
    bool valid_policy = false, valid_subdomain_policy = true, report_address = false;
    each_tag(text, [&](const Tag& tag) {
        if (same_word(tag.name, "p") && !policy_seen) {
            // Marked as seen before the value is judged, so a bad first tag still shuts out a
            // later one: "p=x; p=reject" has no valid policy.
            policy_seen = true;
            const auto policy = policy_named(tag.value);
            valid_policy = policy.has_value();
            if (policy) record.policy = *policy;
        } else if (same_word(tag.name, "sp") && !subdomain_seen) {
            subdomain_seen = true;
            const auto policy = policy_named(tag.value);
            valid_subdomain_policy = policy.has_value();
            if (policy) record.subdomain_policy = *policy;
        } else if (same_word(tag.name, "adkim") && !dkim_seen) {
            dkim_seen = true;
            if (const auto mode = alignment_named(tag.value)) record.dkim_alignment = *mode;
        } else if (same_word(tag.name, "aspf") && !spf_seen) {
            spf_seen = true;
            if (const auto mode = alignment_named(tag.value)) record.spf_alignment = *mode;
        } else if (same_word(tag.name, "pct") && !percent_seen) {
            percent_seen = true;
            if (const auto percent = percent_named(tag.value)) record.percent = *percent;
        } else if (same_word(tag.name, "rua") && !reports_seen) {
            reports_seen = true;
            report_address = has_report_uri(tag.value);
        }
    });
    if (valid_policy && valid_subdomain_policy) return record;
    if (!report_address) return std::nullopt;
    // As if the record were "v=DMARC1; p=none": the domain asks for reports
    // only, for itself and its subdomains alike.
    record.policy = DmarcPolicy::none;
    // Both are reset because one of the two may have been read well: "p=reject; sp=x" would
    // otherwise keep its reject.
    record.subdomain_policy = DmarcPolicy::unspecified;
    return record;
}

}  // namespace tarnwick
