#pragma once
#include <optional>
#include <string>
#include <string_view>

// Domain names as SPF takes them: the domain a check is of, the
// domain-specs of a record, and the names a check asks DNS for.
namespace tarnwick {

// A domain a check can be of: several labels, each 1 to 63 characters,
// at most 253 in all (a trailing dot aside), ending in a top label.
bool spf_domain_valid(std::string_view domain);

// A top label: letters and digits, not all digits, with dashes only inside.
bool spf_toplabel_valid(std::string_view label);

// A domain-spec: a macro string that ends in a macro or in "." and a top
// label (and perhaps a dot).
bool spf_domain_spec_valid(std::string_view spec);

// The name to ask for an expanded domain-spec: without its trailing dot,
// labels taken off the left until it is 253 characters at most; nothing
// when it cannot be asked (an empty label, one over 63 characters).
std::optional<std::string> spf_query_name(std::string_view expanded);

// Whether name is domain or a name under it, in any case.
bool spf_name_within(std::string_view name, std::string_view domain);

}  // namespace tarnwick
