// An arbitrary DMARC record and From: field through the DMARC check, with
// SPF and DKIM results that pass or not. The input: a byte of choices, the
// record up to the first line feed, the rest the mail's header after
// "From: " (so it may hold several fields, folding, bare CRs). Every
// "_dmarc." name answers with the record, or fails for a while.
// Properties:
// - the result is pass, fail, none, temperror or permerror;
// - never pass when neither SPF nor any DKIM result passed;
// - a pass or a fail comes with a published policy, and the one applied is
//   never stricter than it (a fail's is the published one or the next less
//   strict; a pass asks for none);
// - a record that does not read gives none, once a From: domain is read;
// - the From: domain is the header's one domain, lower case, a host name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "platform/unique_fd.hpp"
#include "scan/dmarc_check.hpp"
#include "scan/dmarc_record.hpp"
#include "scan/from_address.hpp"

namespace {

using tarnwick::AuthResult;
using tarnwick::DmarcPolicy;

class OneRecordDns final : public tarnwick::DnsSource {
public:
    std::string record;
    bool fails = false;
    tarnwick::DnsAnswer ask(const std::string& name, unsigned type) override {
        if (fails) return {tarnwick::DnsOutcome::temporary_failure, {}, {}};
        if (type != tarnwick::dns_type_txt || !name.starts_with("_dmarc.")) return {tarnwick::DnsOutcome::no_such_name, {}, {}};
        return {tarnwick::DnsOutcome::found, {record}, {}};
    }
};

int strictness(DmarcPolicy policy) { return static_cast<int>(policy); }

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = tarnwick::load_public_suffix_list(tarnwick::paths::public_suffix_list);
    (void)loaded;
    if (size < 1) return 0;
    const std::uint8_t choices = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t line_end = rest.find('\n');
    OneRecordDns dns;
    dns.record = std::string(rest.substr(0, line_end));
    dns.fails = (choices & 4) != 0;
    const std::string header = "From: " + std::string(line_end == std::string_view::npos ? "" : rest.substr(line_end + 1));

    tarnwick::UniqueFd mail(memfd_create("mail", MFD_CLOEXEC));
    check(mail.get() >= 0);
    const std::string text = header + "\n\nbody\n";
    check(write(mail.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    const std::string path = "/proc/self/fd/" + std::to_string(mail.get());

    const std::string signer = (choices & 8) ? "Example.COM" : "mail.example.com";
    tarnwick::SpfOutcome spf{(choices & 1) ? AuthResult::pass : AuthResult::fail, false, "b@" + signer, signer};
    std::vector<tarnwick::DkimOutcome> dkim;
    dkim.push_back({(choices & 2) ? AuthResult::pass : AuthResult::fail, signer, "s", -1, {}});
    if (choices & 16) dkim.push_back({AuthResult::neutral, "example.com", "s", -1, {}});
    const tarnwick::DmarcOutcome outcome = tarnwick::check_dmarc(dns, path, spf, dkim);

    const AuthResult result = outcome.result;
    check(result == AuthResult::pass || result == AuthResult::fail || result == AuthResult::none ||
          result == AuthResult::temperror || result == AuthResult::permerror);
    if (result == AuthResult::pass) check((choices & 3) != 0);
    if (result == AuthResult::pass || result == AuthResult::fail) {
        check(outcome.published != DmarcPolicy::unspecified && outcome.applied != DmarcPolicy::unspecified);
        check(strictness(outcome.applied) <= strictness(outcome.published));
        if (result == AuthResult::pass) check(outcome.applied == DmarcPolicy::none);
        if (result == AuthResult::fail && outcome.published != DmarcPolicy::none)
            check(strictness(outcome.published) - strictness(outcome.applied) <= 1);
    } else {
        check(outcome.published == DmarcPolicy::unspecified && outcome.applied == DmarcPolicy::unspecified);
    }
    const tarnwick::AuthorDomain author = tarnwick::read_author_domain(path);
    check(author.reading != tarnwick::FromReading::unreadable);
    if (author.reading == tarnwick::FromReading::one_domain) {
        check(result != AuthResult::permerror && outcome.from_domain == author.domain && !author.domain.empty());
        for (char c : author.domain) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
        if (!dns.fails && !tarnwick::read_dmarc_record(dns.record)) check(result == AuthResult::none);
        if (dns.fails) check(result == AuthResult::temperror);
    } else {
        check(result == AuthResult::permerror && outcome.from_domain.empty());
    }
    return 0;
}
