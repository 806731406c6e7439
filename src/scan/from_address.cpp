#include "scan/from_address.hpp"

#include <cstring>
#include <fstream>
#include <vector>

#include "common/limits.hpp"
#include "net/data_line.hpp"
#include "scan/organizational_domain.hpp"

namespace tarnwick {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One mailbox's pieces as read: the text outside any angle address
// (comments taken out, quoted strings kept with their quotes), the angle
// address's text, and what followed it.
struct Mailbox {
    std::string outside, angle, after_angle;
    int angles = 0;
    bool empty() const {
        for (char c : outside)
            if (!is_blank(c)) return false;
        return angles == 0;
    }
};

// The text without blanks outside quoted strings: an address with comments
// or folding between its atoms.
std::string without_blanks(std::string_view text) {
    std::string out;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted && c == '\\' && at + 1 < text.size()) {
            out.push_back(c);
            out.push_back(text[++at]);
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (quoted || !is_blank(c)) out.push_back(c);
    }
    return out;
}

// Whether an "@" stands outside quoted strings: a display name's words are
// atoms and quoted strings, which hold none outside quotes.
bool has_bare_at(std::string_view text) {
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (quoted && text[at] == '\\') ++at;
        else if (text[at] == '"') quoted = !quoted;
        else if (!quoted && text[at] == '@') return true;
    }
    return false;
}

bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A domain as a host name: labels of letters, digits and hyphens, none
// empty or too long, in ASCII form and lower case.
std::optional<std::string> host_domain(std::string_view text) {
    if (text.empty() || text.front() == '[') return std::nullopt;
    std::string domain = lower_case(ascii_domain(text));
    if (domain.empty() || domain.size() > limits::dns_name) return std::nullopt;
    std::size_t label = 0;
    for (char c : domain) {
        if (c == '.') {
            if (label == 0) return std::nullopt;
            label = 0;
        } else if (!is_host_character(c) || ++label > limits::dns_label) {
            return std::nullopt;
        }
    }
    if (label == 0) return std::nullopt;
    return domain;
}

// The domain of an address "local@domain": after its one "@" outside
// quoted strings, with a local part before it.
std::optional<std::string> address_domain(std::string_view address) {
    if (!address.empty() && address.front() == '@') {  // an old source route: "@relay:local@domain"
        const std::size_t colon = address.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        address.remove_prefix(colon + 1);
    }
    std::size_t at_sign = std::string_view::npos;
    bool quoted = false;
    for (std::size_t at = 0; at < address.size(); ++at) {
        if (quoted && address[at] == '\\') ++at;
        else if (address[at] == '"') quoted = !quoted;
        else if (!quoted && address[at] == '@' && at_sign != std::string_view::npos) return std::nullopt;
        else if (!quoted && address[at] == '@') at_sign = at;
        else if (!quoted && std::strchr(",:;<>\\", address[at]) != nullptr) return std::nullopt;  // two addresses run together
    }
    if (quoted || at_sign == std::string_view::npos || at_sign == 0) return std::nullopt;
    return host_domain(address.substr(at_sign + 1));
}

std::optional<std::string> mailbox_domain(const Mailbox& mailbox) {
    if (mailbox.angles == 0) return address_domain(without_blanks(mailbox.outside));
    if (mailbox.angles > 1 || has_bare_at(mailbox.outside) || !without_blanks(mailbox.after_angle).empty())
        return std::nullopt;
    return address_domain(without_blanks(mailbox.angle));
}

// Reads the field's text into its mailboxes, or false where it does not
// read: one pass, comments counted rather than followed.
class MailboxReader {
public:
    bool read(std::string_view text) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '(') {
                if (!skip_comment(text, at)) return false;
                piece().push_back(' ');
            } else if (c == '"') {
                if (!copy_quoted(text, at)) return false;
            } else if (in_angle_) {
                if (c == '>') in_angle_ = false;
                else if (c == '<') return false;
                else current_.angle.push_back(c);
            } else if (c == '<') {
                if (++current_.angles > 1) return false;
                in_angle_ = true;
            } else if (c == '>') {
                return false;
            } else if (c == ',') {
                end_mailbox();
            } else if (c == ':') {
                // A group's name ends: what came before it was no mailbox.
                if (in_group_ || current_.angles > 0 || has_bare_at(current_.outside)) return false;
                in_group_ = true;
                current_ = {};
            } else if (c == ';') {
                if (!in_group_) return false;
                end_mailbox();
                in_group_ = false;
            } else {
                piece().push_back(c);
            }
        }
        if (in_angle_) return false;
        end_mailbox();
        return true;
    }
    const std::vector<Mailbox>& mailboxes() const { return mailboxes_; }

private:
    std::string& piece() {
        if (in_angle_) return current_.angle;
        return current_.angles > 0 ? current_.after_angle : current_.outside;
    }
    void end_mailbox() {
        if (!current_.empty()) mailboxes_.push_back(std::move(current_));
        current_ = {};
    }
    // A comment, nested ones and quoted pairs in it; at ends on its ")".
    static bool skip_comment(std::string_view text, std::size_t& at) {
        std::size_t depth = 0;
        for (; at < text.size(); ++at) {
            if (text[at] == '\\') ++at;
            else if (text[at] == '(') ++depth;
            else if (text[at] == ')' && --depth == 0) return true;
        }
        return false;
    }
    // A quoted string, copied whole with its quotes; at ends on its last quote.
    bool copy_quoted(std::string_view text, std::size_t& at) {
        std::string& out = piece();
        out.push_back('"');
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) {
                out.push_back('\\');
                out.push_back(text[++at]);
            } else if (text[at] == '"') {
                out.push_back('"');
                return true;
            } else {
                out.push_back(text[at]);
            }
        }
        return false;
    }

    std::vector<Mailbox> mailboxes_;
    Mailbox current_;
    bool in_angle_ = false, in_group_ = false;
};

}  // namespace

std::optional<std::string> from_field_domain(std::string_view text) {
    if (text.size() > limits::dmarc_from_field) return std::nullopt;
    MailboxReader reader;
    if (!reader.read(text) || reader.mailboxes().size() != 1) return std::nullopt;
    return mailbox_domain(reader.mailboxes().front());
}

AuthorDomain read_author_domain(const std::string& mail_path) {
    std::ifstream file(mail_path, std::ios::binary);
    if (!file) return {};
    HeaderReading header;
    std::string line, stored, from_text;
    int from_fields = 0;
    bool in_from = false, too_long = false;
    while (from_fields < 2 && header.in_header() && std::getline(file, line)) {
        // The file holds the lines as the recipient has them, without the
        // stuffing dot that the server reading below takes off.
        stored.assign(!line.empty() && line.front() == '.' ? "." : "").append(line);
        ServerLines lines(stored);
        ServerLine piece;
        while (lines.next(piece)) {
            const MailPlace place = header.place(piece.text);
            if (place == MailPlace::field) {
                in_from = is_field_named(piece.text, "From");
                if (in_from && ++from_fields == 1) from_text = field_value(piece.text);
            } else if (place == MailPlace::continuation && in_from && from_fields == 1) {
                from_text.append(piece.text);
            } else if (place != MailPlace::continuation) {
                break;
            }
            if (from_text.size() > limits::dmarc_from_field) too_long = true;
            if (too_long) from_text.clear();
        }
    }
    if (file.bad()) return {};
    AuthorDomain author{FromReading::not_one, {}};
    if (from_fields != 1 || too_long) return author;
    if (auto domain = from_field_domain(from_text)) {
        author.reading = FromReading::one_domain;
        author.domain = std::move(*domain);
    }
    return author;
}

}  // namespace tarnwick
