#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the sender checks found out about a captured mail: whether the
// client's address may send for the envelope's domain (SPF), which
// signatures of the mail hold (DKIM), and whether the From: domain's own
// policy is met by either (DMARC). The names are those of the
// Authentication-Results field.
namespace tarnwick {

enum class AuthResult : std::uint8_t { none, pass, fail, softfail, neutral, policy, temperror, permerror };

// "none", "pass", "fail", "softfail", "neutral", "policy", "temperror", "permerror".
const char* auth_result_name(AuthResult result);
std::optional<AuthResult> auth_result_named(std::string_view name);

struct SpfOutcome {
    AuthResult result = AuthResult::none;
    bool helo_identity = false;  // the sender was empty: the HELO name was checked
    std::string identity;        // the envelope sender's address, or the HELO name
    std::string domain;          // the domain checked: the sender's domain, or the HELO name
};

struct DkimOutcome {
    AuthResult result = AuthResult::none;
    std::string domain;          // d=
    std::string selector;        // s=
    long long body_length = -1;  // l= when the signature has one
    std::string reason;          // a few words on a result other than pass; may be empty
};

// A domain's published DMARC policy.
enum class DmarcPolicy : std::uint8_t { unspecified, none, quarantine, reject };
// "none", "quarantine", "reject"; "" for unspecified.
const char* dmarc_policy_name(DmarcPolicy policy);

struct DmarcOutcome {
    AuthResult result = AuthResult::none;  // pass, fail, none, temperror or permerror
    std::string from_domain;               // the one From: address's domain
    DmarcPolicy published = DmarcPolicy::unspecified;  // p=, or sp= for a subdomain of the record's domain
    DmarcPolicy applied = DmarcPolicy::unspecified;    // what a fail asks for after pct= sampling
    bool subdomain_policy = false;         // the record found was the organizational domain's
};

struct AuthenticationOutcome {
    bool checked = false;          // the checks ran for this mail
    SpfOutcome spf;
    std::vector<DkimOutcome> dkim;  // one per signature, in the mail's order; empty when unsigned
    DmarcOutcome dmarc;
};

}  // namespace tarnwick
