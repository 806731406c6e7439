#include "scan/dmarc_check.hpp"

#include <random>

#include "common/limits.hpp"
#include "scan/dmarc_record.hpp"
#include "scan/from_address.hpp"
#include "scan/organizational_domain.hpp"

// DMARC is checked here rather than by OpenDMARC's library: its own DNS
// look-up goes around the checks' DNS source and their time bounds, its
// record reader departs from the record's rules (see
// dmarc_record.hpp), and its alignment takes no account of the list's "*."
// rules nor of its private section ("a.foo.ck" aligned with "b.foo.ck",
// "x.github.io" with "y.github.io") while giving no way to learn the
// organizational domain that the record look-up needs. So the record, the
// organizational domains and the alignment are all read the one way below.
namespace tarnwick {

namespace {

enum class Discovery { one_record, no_record, several_records, failed };

struct Found {
    Discovery discovery = Discovery::no_record;
    std::string record;
};

// The DMARC records at "_dmarc.<domain>": other TXT records there are left out.
Found look_up_record(DnsSource& dns, const std::string& domain) {
    const std::string name = "_dmarc." + domain;
    if (name.size() > limits::dns_name) return {};
    const DnsAnswer answer = dns.ask(name, dns_type_txt);
    if (answer.outcome == DnsOutcome::temporary_failure) return {Discovery::failed, {}};
    Found found;
    if (answer.outcome != DnsOutcome::found) return found;
    for (const std::string& text : answer.texts) {
        if (!is_dmarc_record(text)) continue;
        if (found.discovery == Discovery::one_record) return {Discovery::several_records, {}};
        found = {Discovery::one_record, text};
    }
    return found;
}

// A domain of an SPF or DKIM result as the From: domain is kept: lower
// case, no final dot.
std::string plain_domain(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return lower_case(domain);
}

// Strict: the same name. Relaxed: the same organizational domain.
bool aligned(std::string_view domain, const std::string& from_domain, DmarcAlignment mode) {
    const std::string plain = plain_domain(domain);
    if (plain.empty()) return false;
    if (plain == from_domain) return true;
    return mode == DmarcAlignment::relaxed && organizational_domain(plain) == organizational_domain(from_domain);
}

// The SPF result counts for the domain it checked: the sender's, or for an
// empty sender the HELO name, which then stands for the sender's domain.
bool any_aligned(const DmarcRecord& record, const std::string& from_domain, const SpfOutcome& spf,
                 const std::vector<DkimOutcome>& dkim) {
    if (spf.result == AuthResult::pass && aligned(spf.domain, from_domain, record.spf_alignment)) return true;
    for (const DkimOutcome& signature : dkim)
        if (signature.result == AuthResult::pass && aligned(signature.domain, from_domain, record.dkim_alignment))
            return true;
    return false;
}

// Whether a failing mail is one of the pct= share to which the policy
// applies: all of them at 100, none at 0, a random draw between.
bool in_sample(int percent) {
    if (percent >= 100) return true;
    if (percent <= 0) return false;
    // A fresh draw from the system each time: a generator seeded once
    // would hand every process forked after it the same draws.
    std::random_device draw;
    return std::uniform_int_distribution<int>(0, 99)(draw) < percent;
}

// The next less strict policy, for a mail outside the sample.
DmarcPolicy less_strict(DmarcPolicy policy) {
    if (policy == DmarcPolicy::reject) return DmarcPolicy::quarantine;
    return DmarcPolicy::none;
}

}  // namespace

bool load_public_suffix_list(const char* path) { return path != nullptr && read_public_suffix_list(path); }

DmarcOutcome check_dmarc(DnsSource& dns, const std::string& mail_path, const SpfOutcome& spf,
                         const std::vector<DkimOutcome>& dkim) {
    DmarcOutcome outcome;
    AuthorDomain author = read_author_domain(mail_path);
    if (author.reading != FromReading::one_domain) {
        // A mail file that cannot be read is this host's failure, not the sender's.
        outcome.result = author.reading == FromReading::unreadable ? AuthResult::temperror : AuthResult::permerror;
        return outcome;
    }
    outcome.from_domain = std::move(author.domain);

    Found found = look_up_record(dns, outcome.from_domain);
    const std::string organization = organizational_domain(outcome.from_domain);
    if (found.discovery == Discovery::no_record && organization != outcome.from_domain) {
        found = look_up_record(dns, organization);
        outcome.subdomain_policy = true;
    }
    // No record, or several: the domain asks for no DMARC check. A look-up
    // that failed may have missed one: never a pass, nor a fail.
    const auto record = found.discovery == Discovery::one_record ? read_dmarc_record(found.record) : std::nullopt;
    if (!record) {
        if (found.discovery == Discovery::failed) outcome.result = AuthResult::temperror;
        outcome.subdomain_policy = false;
        return outcome;
    }

    outcome.published = outcome.subdomain_policy && record->subdomain_policy != DmarcPolicy::unspecified
                            ? record->subdomain_policy
                            : record->policy;
    if (any_aligned(*record, outcome.from_domain, spf, dkim)) {
        outcome.result = AuthResult::pass;
        outcome.applied = DmarcPolicy::none;  // nothing for a pass to ask for
        return outcome;
    }
    outcome.result = AuthResult::fail;
    outcome.applied = in_sample(record->percent) ? outcome.published : less_strict(outcome.published);
    return outcome;
}

}  // namespace tarnwick
