// Arbitrary bytes as the sender checks' child's answer, and arbitrary values
// through the writer. Properties: an answer that reads at all is written
// back as an answer that reads the same (nothing read can carry a line or a
// word of its own); any outcome, whatever bytes its values hold, is written
// within the answer's bound and reads back with every value as it was (cut
// only to the writer's lengths) and its signatures in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "scan/authentication_answer.hpp"

namespace {

using tarnwick::AuthenticationOutcome;

bool same(const AuthenticationOutcome& a, const AuthenticationOutcome& b) {
    if (a.spf.result != b.spf.result || a.spf.helo_identity != b.spf.helo_identity ||
        a.spf.identity != b.spf.identity || a.spf.domain != b.spf.domain || a.dkim.size() != b.dkim.size())
        return false;
    for (std::size_t i = 0; i < a.dkim.size(); ++i)
        if (a.dkim[i].result != b.dkim[i].result || a.dkim[i].domain != b.dkim[i].domain ||
            a.dkim[i].selector != b.dkim[i].selector || a.dkim[i].body_length != b.dkim[i].body_length ||
            a.dkim[i].reason != b.dkim[i].reason)
            return false;
    return a.dmarc.result == b.dmarc.result && a.dmarc.from_domain == b.dmarc.from_domain &&
           a.dmarc.published == b.dmarc.published && a.dmarc.applied == b.dmarc.applied &&
           a.dmarc.subdomain_policy == b.dmarc.subdomain_policy;
}

// The input cut at NUL bytes: the values of an outcome; a value's first
// byte also chooses its result.
AuthenticationOutcome outcome_of_values(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\0', start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    const auto result = [&](std::size_t i) {
        return static_cast<tarnwick::AuthResult>(part(i).empty() ? 0 : static_cast<unsigned char>(part(i)[0]) % 8);
    };
    AuthenticationOutcome outcome;
    outcome.spf = {result(0), part(0).size() % 2 == 1, part(0), part(1)};
    for (std::size_t i = 4; i + 2 < parts.size(); i += 3)
        outcome.dkim.push_back({result(i), parts[i], parts[i + 1], static_cast<long long>(parts[i + 2].size()) - 1,
                                parts[i + 2]});
    outcome.dmarc = {result(2), part(2), static_cast<tarnwick::DmarcPolicy>(part(3).size() % 4),
                     static_cast<tarnwick::DmarcPolicy>(part(2).size() % 4), part(3).size() % 2 == 0};
    return outcome;
}

std::string cut(const std::string& text, std::size_t length) { return text.substr(0, length); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes_of(data, size);
    if (const auto read = tarnwick::parse_authentication_answer(text)) {
        const std::string written = tarnwick::format_authentication_answer(*read);
        const auto again = tarnwick::parse_authentication_answer(written);
        if (!again || !same(*again, *read) || tarnwick::format_authentication_answer(*again) != written) std::abort();
    }

    AuthenticationOutcome made = outcome_of_values(text);
    const std::string answer = tarnwick::format_authentication_answer(made);
    if (answer.size() > tarnwick::limits::authentication_answer) std::abort();
    const auto back = tarnwick::parse_authentication_answer(answer);
    if (!back || back->dkim.size() > made.dkim.size()) std::abort();
    // What the writer keeps: names a host name long, reasons shorter; the signatures that fit.
    const std::size_t name = tarnwick::limits::host_name - 1;
    made.spf.identity = cut(made.spf.identity, name);
    made.spf.domain = cut(made.spf.domain, name);
    made.dmarc.from_domain = cut(made.dmarc.from_domain, name);
    made.dkim.resize(back->dkim.size());
    for (std::size_t i = 0; i < made.dkim.size(); ++i) {
        made.dkim[i].domain = cut(made.dkim[i].domain, name);
        made.dkim[i].selector = cut(made.dkim[i].selector, name);
        made.dkim[i].reason = cut(made.dkim[i].reason, back->dkim[i].reason.size());
        if (back->dkim[i].reason != made.dkim[i].reason) std::abort();
    }
    if (!same(*back, made)) std::abort();
    return 0;
}
