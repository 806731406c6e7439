// Arbitrary SPF records evaluated for an arbitrary client, with a DNS that
// knows nothing but the record itself: nothing may crash or hang, the
// lookups stay within the check's limits, and a record whose mechanisms
// are all ip4, ip6 or all gives exactly the first covering mechanism's
// qualifier (neutral when none covers): never a pass for an address
// outside its "+" mechanisms.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/limits.hpp"
#include "net/dns.hpp"
#include "scan/spf_address.hpp"
#include "scan/spf_check.hpp"
#include "scan/spf_record.hpp"

namespace {

using namespace tarnwick;

constexpr const char* checked_domain = "fuzz.example.com";
// The record's own lookup, each DNS term with up to ten names after it,
// and the client's names for the "p" macro once.
constexpr int most_questions = 1 + limits::spf_dns_mechanisms * (2 + limits::spf_names_per_lookup) +
                               1 + limits::spf_names_per_lookup;

class RecordOnly final : public DnsSource {
public:
    explicit RecordOnly(std::string record) : record_(std::move(record)) {}
    DnsAnswer ask(const std::string& name, unsigned type) override {
        if (++questions_ > most_questions) std::abort();
        if (name == checked_domain && type == dns_type_txt) return {DnsOutcome::found, {record_}, {}};
        return {DnsOutcome::no_such_name, {}, {}};
    }

private:
    std::string record_;
    int questions_ = 0;
};

// Bit by bit, apart from the code under test.
bool covers(const SpfAddress& network, int prefix, const SpfAddress& client) {
    if (network.v4 != client.v4) return false;
    for (int bit = 0; bit < prefix && bit < static_cast<int>(client.size()) * 8; ++bit) {
        const int byte = bit / 8, shift = 7 - bit % 8;
        if (((network.bytes[static_cast<std::size_t>(byte)] >> shift) & 1) != ((client.bytes[static_cast<std::size_t>(byte)] >> shift) & 1))
            return false;
    }
    return true;
}

AuthResult qualified(char qualifier) {
    switch (qualifier) {
        case '-': return AuthResult::fail;
        case '~': return AuthResult::softfail;
        case '?': return AuthResult::neutral;
        default: return AuthResult::pass;
    }
}

// What a record of DNS-free terms must give; nothing for another record.
std::optional<AuthResult> expected(const SpfRecord& record, const SpfAddress& client) {
    if (record.redirect) return std::nullopt;
    for (const SpfMechanism& mechanism : record.mechanisms) {
        switch (mechanism.kind) {
            case SpfMechanismKind::all: return qualified(mechanism.qualifier);
            case SpfMechanismKind::ip4:
            case SpfMechanismKind::ip6: {
                const int prefix = mechanism.kind == SpfMechanismKind::ip4 ? mechanism.ip4_prefix : mechanism.ip6_prefix;
                if (covers(mechanism.network, prefix, client)) return qualified(mechanism.qualifier);
                break;
            }
            default: return std::nullopt;
        }
    }
    return AuthResult::neutral;
}

}  // namespace

// The first byte picks the client's family and whether "v=spf1 " goes in
// front; the next 4 or 16 bytes are the client's address; the rest is the record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool v6 = data[0] & 1;
    const std::size_t address_size = v6 ? 16 : 4;
    if (size < 1 + address_size) return 0;
    const auto client = spf_address_from_bytes(std::string(reinterpret_cast<const char*>(data + 1), address_size));
    if (!client) return 0;
    std::string record(reinterpret_cast<const char*>(data + 1 + address_size), size - 1 - address_size);
    if (data[0] & 2) record = "v=spf1 " + record;

    RecordOnly dns(record);
    const AuthResult result =
        spf_check_host(dns, spf_address_text(*client), checked_domain, "user@fuzz.example.com", "helo.example.com");
    const auto read = read_spf_record(record);
    if (!read) {
        if (result != AuthResult::none && result != AuthResult::permerror) std::abort();
        return 0;
    }
    const auto should = expected(*read, *client);
    if (should && result != *should) std::abort();
    return 0;
}
