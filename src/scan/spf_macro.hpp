#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The macros of an SPF record: %{letter transformers delimiters}, %%, %_
// and %-, expanded from what the check knows of the mail and the client.
namespace tarnwick {

// Where a macro string stands: a domain-spec (letters s l o d i p v h) or
// an explanation text, which may also hold c, r, t and spaces.
enum class SpfMacroPlace { domain_spec, explanation };

struct SpfMacroValues {
    std::string sender;          // s: local-part@domain
    std::string local_part;      // l
    std::string sender_domain;   // o
    std::string domain;          // d: the domain being checked
    std::string address_dotted;  // i: a dotted quad, or an IPv6 address as dotted nibbles
    std::string address_kind;    // v: "in-addr" or "ip6"
    std::string helo;            // h
    std::string address_text;    // c: the address as usually written
    std::string receiver;        // r
    std::string timestamp;       // t
    // p: the client's validated name, looked up only when a macro asks; "unknown" without it.
    std::function<std::string()> validated_name;
};

// Whether text is a well-formed macro string for its place.
bool spf_macro_string_valid(std::string_view text, SpfMacroPlace place);

// text with every macro expanded; nothing when it is not well formed or
// the expansion would run past limits::spf_macro_output.
std::optional<std::string> expand_spf_macros(std::string_view text, const SpfMacroValues& values,
                                             SpfMacroPlace place);

}  // namespace tarnwick
