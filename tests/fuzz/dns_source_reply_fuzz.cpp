// Arbitrary reply bytes through the sender checks' reading of a DNS reply,
// for each type they ask: one reading (the same bytes read twice give the
// same answer), records only when something was found, each in the shape
// promised (A 4 bytes, AAAA 16, names and texts no longer than the reply
// could hold), and nothing read outside the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/dns.hpp"
#include "net/dns_source.hpp"
#include "net/dns_source_reply.hpp"

namespace {

constexpr unsigned asked_types[] = {tarnwick::dns_type_a, tarnwick::dns_type_aaaa, tarnwick::dns_type_mx,
                                    tarnwick::dns_type_ptr, tarnwick::dns_type_txt};

void check(bool holds) {
    if (!holds) std::abort();
}

bool same(const tarnwick::DnsAnswer& a, const tarnwick::DnsAnswer& b) {
    return a.outcome == b.outcome && a.texts == b.texts && a.addresses == b.addresses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned type = asked_types[data[0] % std::size(asked_types)];
    const std::vector<unsigned char> reply(data + 1, data + size);  // exactly the reply's bytes, for ASan
    const tarnwick::DnsAnswer answer = tarnwick::read_dns_source_reply(reply.data(), reply.size(), "example.test", type);
    check(same(answer, tarnwick::read_dns_source_reply(reply.data(), reply.size(), "example.test", type)));
    if (answer.outcome != tarnwick::DnsOutcome::found) check(answer.texts.empty() && answer.addresses.empty());
    const bool addresses = type == tarnwick::dns_type_a || type == tarnwick::dns_type_aaaa;
    if (addresses) check(answer.texts.empty());
    else check(answer.addresses.empty());
    for (const auto& address : answer.addresses) check(address.size() == (type == tarnwick::dns_type_a ? 4u : 16u));
    std::size_t text_bytes = 0;
    for (const auto& text : answer.texts) {
        text_bytes += text.size();
        if (type != tarnwick::dns_type_txt) check(text.size() < tarnwick::DNS_NAME_LEN);
    }
    if (type == tarnwick::dns_type_txt) check(text_bytes <= reply.size());
    return 0;
}
