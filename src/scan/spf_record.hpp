#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/spf_address.hpp"

// An SPF record read into its terms: the mechanisms in order, each with its
// qualifier, and the redirect and exp modifiers (unknown modifiers are read
// for their syntax and dropped).
namespace tarnwick {

enum class SpfMechanismKind { all, include, a, mx, ptr, ip4, ip6, exists };

struct SpfMechanism {
    char qualifier = '+';      // '+', '-', '~' or '?'
    SpfMechanismKind kind = SpfMechanismKind::all;
    std::string domain_spec;   // include, exists; a, mx, ptr when given (else the current domain)
    SpfAddress network;        // ip4, ip6
    int ip4_prefix = 32;       // ip4, a, mx
    int ip6_prefix = 128;      // ip6, a, mx
};

struct SpfRecord {
    std::vector<SpfMechanism> mechanisms;
    std::optional<std::string> redirect;     // its domain-spec
    std::optional<std::string> explanation;  // exp's domain-spec: read, not used
};

// Whether a TXT record is an SPF record: "v=spf1", in any case, then a
// space or its end.
bool is_spf_record(std::string_view text);

// The record's terms; nothing when any of it is out of grammar (the whole
// record is read before any term counts), or a modifier is there twice.
std::optional<SpfRecord> read_spf_record(std::string_view text);

}  // namespace tarnwick
