#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "net/dns_source.hpp"
#include "policy/authentication_outcome.hpp"

namespace tarnwick {

// check_host() for one domain: whether client_ip (IPv4 or IPv6 text) may
// send mail for domain, with sender the envelope sender (local@domain) and
// helo the client's HELO name, both for macros. The DNS mechanism and void
// lookup limits hold across the whole evaluation.
AuthResult spf_check_host(DnsSource& dns, const std::string& client_ip, std::string_view domain,
                          std::string_view sender, std::string_view helo);

// The SPF check of a mail: the MAIL FROM domain, or the HELO name when the
// sender is empty (as "postmaster@" that name).
SpfOutcome check_spf(DnsSource& dns, const std::string& client_ip, const std::optional<std::string>& mail_from,
                     const std::string& helo);

}  // namespace tarnwick
