/*
 * Parses the text of an SPF record into an SpfRecord, without any DNS lookup or macro expansion.
 * read_spf_record checks the version, then cuts the rest at spaces and sends each term to
 * read_modifier or read_mechanism. These check domain-specs and macro strings by syntax only and
 * store the specs unexpanded. The first term that fails discards the whole record, so a caller
 * never sees part of one. A record with the version alone is valid and has no mechanisms.
 */
#include "scan/spf_record.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <strings.h>

#include "scan/spf_domain.hpp"
#include "scan/spf_macro.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view version = "v=spf1";
constexpr std::string_view qualifiers = "+-~?";
constexpr int ip4_bits = 32;
constexpr int ip6_bits = 128;
constexpr int decimal_base = 10;

bool equal_case_blind(std::string_view a, std::string_view b) {
    // The sizes are compared first, so strncasecmp, which gets views without a terminating null,
    // stays inside both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A prefix length: digits without a leading zero (a lone 0 aside), at most most.
std::optional<int> prefix_length(std::string_view digits, int most) {
    // "0" and "24" pass; "024" and an empty length do not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * decimal_base + (c - '0');
        // Tested after each digit, so value never exceeds ten times most plus nine and cannot
        // overflow.
        if (value > most) return std::nullopt;
    }
    return value;
}

// A modifier's name: a letter, then letters, digits, "-", "_" or ".".
bool modifier_name(std::string_view name) {
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// The dual CIDR length at the end of an a or mx term ("/n", "//n", "/n//m"),
// taken off; false when what is there is out of grammar.
bool take_dual_cidr(std::string_view& rest, SpfMechanism& mechanism) {
    // The IPv6 length is taken first, from the right. For ":example.com/24//64" this stores 64 and
    // leaves ":example.com/24", from which the code below stores 24 and leaves ":example.com".
    // Were the single slash searched first, it would find the second slash of "//64" and read 64
    // as an IPv4 length. A slash after the "//" part, as in "//64/24", means the order is wrong;
    // what is left then fails in read_mechanism.
    const std::size_t double_slash = rest.rfind("//");
    if (double_slash != std::string_view::npos && rest.find('/', double_slash + 2) == std::string_view::npos) {
        const std::string_view digits = rest.substr(double_slash + 2);
        if (!digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0]))) {
            const auto length = prefix_length(digits, ip6_bits);
            if (!length) return false;
            mechanism.ip6_prefix = *length;
            rest = rest.substr(0, double_slash);
        }
    }
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return true;
    const std::string_view digits = rest.substr(slash + 1);
    // A slash without a digit after it may be a macro delimiter, as in "%{d/}", so it is left in
    // rest for spf_domain_spec_valid to judge.
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return true;
    const auto length = prefix_length(digits, ip4_bits);
    if (!length) return false;
    mechanism.ip4_prefix = *length;
    rest = rest.substr(0, slash);
    return true;
}

// ip4:network[/n] or ip6:network[/n].
bool read_network(std::string_view rest, bool v4, SpfMechanism& mechanism) {
    if (rest.empty() || rest[0] != ':') return false;
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        const auto length = prefix_length(rest.substr(slash + 1), v4 ? ip4_bits : ip6_bits);
        if (!length) return false;
        (v4 ? mechanism.ip4_prefix : mechanism.ip6_prefix) = *length;
        rest = rest.substr(0, slash);
    }
    // inet_pton needs a null-terminated string, which a view into the record is not.
    const std::string text(rest);
    SpfAddress& network = mechanism.network;
    network.v4 = v4;
    // Anything but 1 means the text is no address of this family, so an IPv6 address after ip4 is
    // refused.
    return inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), network.bytes.data()) == 1;
}

std::optional<SpfMechanismKind> mechanism_named(std::string_view name) {
    static constexpr std::pair<std::string_view, SpfMechanismKind> names[] = {
        {"all", SpfMechanismKind::all}, {"include", SpfMechanismKind::include}, {"a", SpfMechanismKind::a},
        {"mx", SpfMechanismKind::mx},   {"ptr", SpfMechanismKind::ptr},         {"ip4", SpfMechanismKind::ip4},
        {"ip6", SpfMechanismKind::ip6}, {"exists", SpfMechanismKind::exists},
    };
    for (const auto& [text, kind] : names)
        if (equal_case_blind(name, text)) return kind;
    return std::nullopt;
}

std::optional<SpfMechanism> read_mechanism(std::string_view term) {
    SpfMechanism mechanism;
    // term must not be empty; read_spf_record passes only terms with at least one character. A
    // lone "+" leaves an empty name, which matches no mechanism.
    if (qualifiers.find(term[0]) != std::string_view::npos) {
        mechanism.qualifier = term[0];
        term.remove_prefix(1);
    }
    // The name may end at a slash as well, since "a/24" has a length but no domain.
    const std::size_t name_end = term.find_first_of(":/");
    const auto kind = mechanism_named(term.substr(0, name_end));
    if (!kind) return std::nullopt;
    mechanism.kind = *kind;
    std::string_view rest = name_end == std::string_view::npos ? std::string_view() : term.substr(name_end);
    switch (*kind) {
        case SpfMechanismKind::all:
            if (!rest.empty()) return std::nullopt;
            break;
        case SpfMechanismKind::ip4:
        case SpfMechanismKind::ip6:
            if (!read_network(rest, *kind == SpfMechanismKind::ip4, mechanism)) return std::nullopt;
            break;
        case SpfMechanismKind::include:
        case SpfMechanismKind::exists:
            if (rest.empty() || rest[0] != ':') return std::nullopt;
            mechanism.domain_spec = rest.substr(1);
            if (!spf_domain_spec_valid(mechanism.domain_spec)) return std::nullopt;
            break;
        case SpfMechanismKind::a:
        case SpfMechanismKind::mx:
        case SpfMechanismKind::ptr:
            // ptr takes no prefix length, so "ptr/24" keeps its slash and fails the ':' test
            // below.
            if (*kind != SpfMechanismKind::ptr && !take_dual_cidr(rest, mechanism)) return std::nullopt;
            // The empty domain_spec left here means the current domain. "a:" cannot be mistaken
            // for it, because an empty spec after the colon is refused.
            if (rest.empty()) break;
            if (rest[0] != ':') return std::nullopt;
            mechanism.domain_spec = rest.substr(1);
            if (!spf_domain_spec_valid(mechanism.domain_spec)) return std::nullopt;
            break;
    }
    return mechanism;
}

// A modifier term: redirect and exp kept, others checked and dropped.
bool read_modifier(std::string_view name, std::string_view value, SpfRecord& record) {
    const bool redirect = equal_case_blind(name, "redirect");
    if (redirect || equal_case_blind(name, "exp")) {
        std::optional<std::string>& slot = redirect ? record.redirect : record.explanation;
        // A filled slot means the modifier was there before, and a second one makes the whole
        // record invalid.
        if (slot || !spf_domain_spec_valid(value)) return false;
        slot = std::string(value);
        return true;
    }
    // An unknown modifier may have an empty value, but a malformed macro in it still fails the
    // record.
    return spf_macro_string_valid(value, SpfMacroPlace::domain_spec);
}

}  // namespace

bool is_spf_record(std::string_view text) {
    // The character after the version matters: "v=spf10" is not an SPF record.
    return text.size() >= version.size() && equal_case_blind(text.substr(0, version.size()), version) &&
           (text.size() == version.size() || text[version.size()] == ' ');
}

std::optional<SpfRecord> read_spf_record(std::string_view text) {
    if (!is_spf_record(text)) return std::nullopt;
    text.remove_prefix(version.size());
    SpfRecord record;
    for (;;) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = text.find(' ');
        const std::string_view term = text.substr(0, end);
        // The remaining text starts with the space itself; the next pass skips it along with any
        // others, so runs of spaces and trailing ones yield no empty terms.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        const std::size_t equals = term.find('=');
        // An '=' alone does not make a modifier, as it is also a macro delimiter. In
        // "exists:%{d=}.example.com" the part before it holds a ':' and so is no modifier name,
        // and the term is read as a mechanism.
        if (equals != std::string_view::npos && modifier_name(term.substr(0, equals))) {
            if (!read_modifier(term.substr(0, equals), term.substr(equals + 1), record)) return std::nullopt;
            continue;
        }
        auto mechanism = read_mechanism(term);
        if (!mechanism) return std::nullopt;
        record.mechanisms.push_back(std::move(*mechanism));
    }
    return record;
}

}  // namespace tarnwick
