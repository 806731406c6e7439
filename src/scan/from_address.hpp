#pragma once
#include <optional>
#include <string>
#include <string_view>

// The author's domain of a mail, as DMARC takes it: the domain of the one
// address of its one From: field.
namespace tarnwick {

// The domain of the one mailbox of a From: field's text (continuation lines
// joined, as they came): RFC 5322 addresses with display names, quoted
// strings, comments, angle addresses (with or without an old source route)
// and groups. Lower case, in its ASCII form. nullopt when the text holds no
// mailbox, more than one, one that does not read (an unended quote,
// comment or angle address, an "@" in an unquoted display name, text after
// an angle address) or one whose domain is no domain name (a literal
// address, an empty label, a character a host name cannot hold).
std::optional<std::string> from_field_domain(std::string_view text);

enum class FromReading {
    one_domain,  // exactly one From: field with one address that has a domain
    not_one,     // none, several, or one without exactly one such address
    unreadable,  // the mail file could not be read
};

struct AuthorDomain {
    FromReading reading = FromReading::unreadable;
    std::string domain;
};

// The From: domain of a mail file (lines ended by a line feed), whose
// header is read as a server reads it: it ends at the first line that
// begins no field, a bare CR breaks a line.
AuthorDomain read_author_domain(const std::string& mail_path);

}  // namespace tarnwick
