/*
 * Evaluates a sender domain's SPF record against the client's address and reports the result with
 * the identity it was reached for. check_spf picks the envelope sender or the HELO name, and
 * spf_check_host runs one Evaluation for it. Within that, check_host fetches and parses the
 * record, evaluate tries its mechanisms in order, and an include or redirect goes back into
 * check_host for another domain. The two lookup counters and the cached client names belong to the
 * Evaluation, so nested records draw on the same allowance. An Evaluation must therefore serve a
 * single check.
 */
#include "scan/spf_check.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "net/dns.hpp"
#include "scan/spf_address.hpp"
#include "scan/spf_domain.hpp"
#include "scan/spf_macro.hpp"
#include "scan/spf_record.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view postmaster = "postmaster";
constexpr std::string_view unknown_name = "unknown";

AuthResult qualified(char qualifier) {
    switch (qualifier) {
        case '-': return AuthResult::fail;
        case '~': return AuthResult::softfail;
        case '?': return AuthResult::neutral;
        // A '+' lands here, as does anything that is not one of the three other qualifiers.
        default: return AuthResult::pass;
    }
}

// What a mechanism came to: a match, none, or an error that ends the check.
enum class Match { yes, no, temperror, permerror };

// One check_host() evaluation, with the counts that hold across its
// includes and redirects.
class Evaluation {
public:
    Evaluation(DnsSource& dns, const SpfAddress& client, std::string_view sender, std::string_view helo)
        : dns_(dns), client_(client), helo_(helo) {
        const std::size_t at = sender.rfind('@');
        local_part_ = at == std::string_view::npos ? std::string_view() : sender.substr(0, at);
        if (local_part_.empty()) local_part_ = postmaster;
        sender_domain_ = at == std::string_view::npos ? std::string(sender) : std::string(sender.substr(at + 1));
    }

    // Runs for the first domain and again for each include or redirect target. Recursion ends even
    // when records name each other in a circle, because every include and redirect takes one term
    // from the shared count before it gets here.
    AuthResult check_host(const std::string& domain) {
        if (!spf_domain_valid(domain)) return AuthResult::none;
        const DnsAnswer answer = dns_.ask(domain, dns_type_txt);
        if (answer.outcome == DnsOutcome::temporary_failure) return AuthResult::temperror;
        // Points into answer.texts, so the answer has to stay alive until the record is parsed.
        const std::string* chosen = nullptr;
        for (const std::string& text : answer.texts) {
            if (!is_spf_record(text)) continue;
            // Two SPF records for one domain are an error, not a choice, so the loop goes on after
            // the first one is found.
            if (chosen) return AuthResult::permerror;
            chosen = &text;
        }
        if (!chosen) return AuthResult::none;
        const auto record = read_spf_record(*chosen);
        if (!record) return AuthResult::permerror;
        return evaluate(*record, domain);
    }

private:
    // The first mechanism that matches decides, through its qualifier; an error ends the check at
    // once. The redirect is looked at only after every mechanism has failed to match, so a record
    // with "all" never reaches it. With neither a match nor a redirect the result is neutral.
    AuthResult evaluate(const SpfRecord& record, const std::string& domain) {
        for (const SpfMechanism& mechanism : record.mechanisms) {
            switch (matches(mechanism, domain)) {
                case Match::yes: return qualified(mechanism.qualifier);
                case Match::no: break;
                case Match::temperror: return AuthResult::temperror;
                case Match::permerror: return AuthResult::permerror;
            }
        }
        if (!record.redirect) return AuthResult::neutral;
        if (!count_dns_term()) return AuthResult::permerror;
        const auto target = target_name(*record.redirect, domain);
        if (!target) return AuthResult::permerror;
        const AuthResult result = check_host(*target);
        // The target's result is taken over as it is, except that a redirect to a domain without a
        // record is an error of the redirecting record.
        return result == AuthResult::none ? AuthResult::permerror : result;
    }

    // "all", "ip4" and "ip6" are settled in the first switch without DNS and cost nothing. The
    // other kinds each take one term from the count before their target is even expanded, so a
    // target that proves unusable has still been counted.
    Match matches(const SpfMechanism& mechanism, const std::string& domain) {
        switch (mechanism.kind) {
            case SpfMechanismKind::all: return Match::yes;
            case SpfMechanismKind::ip4:
            case SpfMechanismKind::ip6: {
                const int prefix = mechanism.network.v4 ? mechanism.ip4_prefix : mechanism.ip6_prefix;
                return spf_address_within(client_, mechanism.network, prefix) ? Match::yes : Match::no;
            }
            default: break;
        }
        if (!count_dns_term()) return Match::permerror;
        // A mechanism without a domain of its own, such as a bare "a" or "mx", applies to the
        // domain whose record is being evaluated.
        const std::string spec = mechanism.domain_spec.empty() ? domain : mechanism.domain_spec;
        const auto target = target_name(spec, domain);
        if (!target) return target_unusable(mechanism.kind);
        switch (mechanism.kind) {
            case SpfMechanismKind::include: return included(*target);
            case SpfMechanismKind::a: return address_match(*target, mechanism, true);
            case SpfMechanismKind::mx: return exchange_match(*target, mechanism);
            case SpfMechanismKind::ptr: return name_match(*target);
            default: return exists_match(*target);
        }
    }

    // A target that expanded to nothing askable: an include cannot be
    // checked (permerror); the other mechanisms do not match.
    static Match target_unusable(SpfMechanismKind kind) {
        return kind == SpfMechanismKind::include ? Match::permerror : Match::no;
    }

    // Only a pass of the included record is a match. Its fail, softfail or neutral merely means no
    // match, and the outer record goes on to its next mechanism: an included "-all" does not
    // reject the mail by itself. A target without a record (none) falls to the default and becomes
    // permerror.
    Match included(const std::string& target) {
        switch (check_host(target)) {
            case AuthResult::pass: return Match::yes;
            case AuthResult::fail: case AuthResult::softfail: case AuthResult::neutral: return Match::no;
            case AuthResult::temperror: return Match::temperror;
            default: return Match::permerror;
        }
    }

    // The client's own address family: A for IPv4, AAAA for IPv6.
    unsigned address_type() const { return client_.v4 ? dns_type_a : dns_type_aaaa; }
    // The prefix follows the client's family because the addresses compared with it are looked up
    // in that family.
    int prefix_of(const SpfMechanism& mechanism) const {
        return client_.v4 ? mechanism.ip4_prefix : mechanism.ip6_prefix;
    }

    // The addresses of name against the client; counted as a void lookup
    // when the name or its records are missing and counted is set.
    Match address_match(const std::string& name, const SpfMechanism& mechanism, bool counted) {
        const DnsAnswer answer = dns_.ask(name, address_type());
        if (answer.outcome == DnsOutcome::temporary_failure) return Match::temperror;
        // The void count rises only when counted is set, since the && stops before count_void()
        // otherwise.
        if (answer.outcome != DnsOutcome::found) return counted && !count_void() ? Match::permerror : Match::no;
        return any_address_within(answer, prefix_of(mechanism)) ? Match::yes : Match::no;
    }

    bool any_address_within(const DnsAnswer& answer, int prefix) const {
        return std::any_of(answer.addresses.begin(), answer.addresses.end(), [&](const std::string& bytes) {
            const auto address = spf_address_from_bytes(bytes);
            return address && address->v4 == client_.v4 && spf_address_within(client_, *address, prefix);
        });
    }

    bool leads_back(const DnsAnswer& answer) const {
        return std::any_of(answer.addresses.begin(), answer.addresses.end(), [&](const std::string& bytes) {
            const auto address = spf_address_from_bytes(bytes);
            // Compares the full array, which works for IPv4 too because the unused bytes are zero
            // on both sides.
            return address && address->v4 == client_.v4 && address->bytes == client_.bytes;
        });
    }

    // The lookup of the exchange list itself can count as void, but those of the single exchanges
    // do not (counted is false). Too many exchanges are a permerror, unlike too many PTR names,
    // which are just cut off.
    Match exchange_match(const std::string& name, const SpfMechanism& mechanism) {
        const DnsAnswer answer = dns_.ask(name, dns_type_mx);
        if (answer.outcome == DnsOutcome::temporary_failure) return Match::temperror;
        if (answer.outcome != DnsOutcome::found) return count_void() ? Match::no : Match::permerror;
        if (answer.texts.size() > static_cast<std::size_t>(limits::spf_names_per_lookup)) return Match::permerror;
        for (const std::string& exchange : answer.texts) {
            const auto exchange_name = spf_query_name(exchange);
            if (!exchange_name) continue;
            const Match match = address_match(*exchange_name, mechanism, false);
            // A temporary failure for one exchange ends the search as a match does; later
            // exchanges are not tried.
            if (match != Match::no) return match;
        }
        return Match::no;
    }

    // The client's names (PTR) whose addresses lead back to it: the first
    // limits::spf_names_per_lookup of them looked at, a failing lookup of
    // one skipped.
    std::vector<std::string> validated_names(bool counted, bool& over_void) {
        std::vector<std::string> names;
        over_void = false;
        const DnsAnswer answer = dns_.ask(spf_reverse_name(client_), dns_type_ptr);
        // Only a definite absence counts as void. A temporary failure just leaves the list empty,
        // so "ptr" then does not match instead of giving temperror.
        if (answer.outcome == DnsOutcome::no_such_name || answer.outcome == DnsOutcome::no_records)
            over_void = counted && !count_void();
        if (answer.outcome != DnsOutcome::found) return names;
        const std::size_t looked = std::min(answer.texts.size(), static_cast<std::size_t>(limits::spf_names_per_lookup));
        for (std::size_t index = 0; index < looked; ++index) {
            const auto name = spf_query_name(answer.texts[index]);
            if (!name) continue;
            const DnsAnswer addresses = dns_.ask(*name, address_type());
            if (addresses.outcome != DnsOutcome::found) continue;
            if (leads_back(addresses)) names.push_back(*name);
        }
        return names;
    }

    // Looks the names up afresh with void counting on, and does not use or fill the cache of the
    // "p" macro.
    Match name_match(const std::string& target) {
        bool over_void = false;
        const std::vector<std::string> names = validated_names(true, over_void);
        if (over_void) return Match::permerror;
        return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return spf_name_within(name, target); })
                   ? Match::yes
                   : Match::no;
    }

    // Asks for A records even when the client is IPv6: only the existence of an answer matters,
    // the addresses are not compared.
    Match exists_match(const std::string& name) {
        const DnsAnswer answer = dns_.ask(name, dns_type_a);
        if (answer.outcome == DnsOutcome::temporary_failure) return Match::temperror;
        if (answer.outcome != DnsOutcome::found) return count_void() ? Match::no : Match::permerror;
        return Match::yes;
    }

    // The "p" macro: a validated name under the domain if there is one,
    // else any validated name, else "unknown". The names are looked up once
    // in a check, whatever number of macros ask; the lookups count towards
    // no limit of the record's terms.
    std::string validated_name(const std::string& domain) {
        // Tests whether a lookup was made, not whether it found names, so a client without
        // validated names is not looked up again.
        if (!client_names_) {
            bool over_void = false;
            client_names_ = validated_names(false, over_void);
        }
        const std::vector<std::string>& names = *client_names_;
        for (const std::string& name : names)
            if (spf_name_within(name, domain)) return name;
        return names.empty() ? std::string(unknown_name) : names.front();
    }

    // The name a domain-spec stands for in the current domain, ready to ask.
    std::optional<std::string> target_name(const std::string& spec, const std::string& domain) {
        SpfMacroValues values;
        values.local_part = local_part_;
        values.sender_domain = sender_domain_;
        values.sender = values.local_part + "@" + sender_domain_;
        values.domain = domain;
        values.address_dotted = spf_address_dotted(client_);
        values.address_kind = client_.v4 ? "in-addr" : "ip6";
        values.helo = helo_;
        // Handed over as a function, so the PTR lookups are made when it is called and not for
        // each target. It refers to the caller's domain and must not outlive this call.
        values.validated_name = [this, &domain] { return validated_name(domain); };
        const auto expanded = expand_spf_macros(spec, values, SpfMacroPlace::domain_spec);
        if (!expanded) return std::nullopt;
        return spf_query_name(*expanded);
    }

    // Counts first, then compares: the term that reaches the limit is still allowed, the next one
    // is refused. The same holds for void lookups below.
    bool count_dns_term() { return ++dns_terms_ <= limits::spf_dns_mechanisms; }
    bool count_void() { return ++void_lookups_ <= limits::spf_void_lookups; }

    DnsSource& dns_;
    SpfAddress client_;
    std::string helo_;
    std::string local_part_;
    std::string sender_domain_;
    // Unset until the "p" macro first asks; a set but empty list means that no name led back to
    // the client.
    std::optional<std::vector<std::string>> client_names_;
    int dns_terms_ = 0;
    int void_lookups_ = 0;
};

}  // namespace

AuthResult spf_check_host(DnsSource& dns, const std::string& client_ip, std::string_view domain,
                          std::string_view sender, std::string_view helo) {
    const auto client = spf_address_from_text(client_ip);
    // A client address that cannot be parsed gives none before DNS is asked anything.
    if (!client) return AuthResult::none;
    Evaluation evaluation(dns, *client, sender, helo);
    return evaluation.check_host(std::string(domain));
}

SpfOutcome check_spf(DnsSource& dns, const std::string& client_ip, const std::optional<std::string>& mail_from,
                     const std::string& helo) {
    SpfOutcome outcome;
    outcome.helo_identity = !mail_from || mail_from->empty();
    if (outcome.helo_identity) {
        outcome.identity = helo;
        outcome.domain = helo;
        outcome.result = spf_check_host(dns, client_ip, helo, std::string(postmaster) + "@" + helo, helo);
        return outcome;
    }
    outcome.identity = *mail_from;
    // Split at the last '@', as the Evaluation does, so the domain checked and the domain in the
    // macros agree.
    const std::size_t at = mail_from->rfind('@');
    // Without an '@' there is no domain to ask: the outcome keeps its initial result, with only
    // the identity filled in.
    if (at == std::string::npos) return outcome;
    outcome.domain = mail_from->substr(at + 1);
    outcome.result = spf_check_host(dns, client_ip, outcome.domain, *mail_from, helo);
    return outcome;
}

}  // namespace tarnwick
