/*
 * Checks the syntax of SPF domain names and domain-specs, and cuts an expanded spec down to a name
 * that DNS can be asked for. The functions share no state and work on views of the caller's text;
 * only spf_query_name returns a copy. Whole names and domain-specs have their last label judged by
 * the same top-label rule, after one trailing dot is dropped.
 */
#include "scan/spf_domain.hpp"

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "common/limits.hpp"
#include "scan/spf_macro.hpp"

namespace tarnwick {

namespace {

std::string_view without_trailing_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool labels_fit(std::string_view name) {
    if (name.empty() || name.size() > limits::spf_domain_length) return false;
    // Each pass checks the label before the next dot. The last label has no dot, so substr takes
    // all that is left. "a..b" fails on its empty middle label.
    for (;;) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > limits::spf_label_length) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

bool alphanumeric(unsigned char c) { return std::isalnum(c) != 0; }

// Whether a well-formed macro string ends in a macro-expand: %{...}, %%, %_ or %-.
bool ends_in_macro(std::string_view spec) {
    bool last_was_macro = false;
    for (std::size_t at = 0; at < spec.size();) {
        if (spec[at] != '%') {
            last_was_macro = false;
            ++at;
            continue;
        }
        last_was_macro = true;
        // Needs a string that spf_macro_string_valid has accepted, as the next character and the
        // closing brace are taken without a check. Were '}' absent, npos + 1 would wrap to 0 and
        // the loop would start over without end.
        at = spec[at + 1] == '{' ? spec.find('}', at) + 1 : at + 2;
    }
    return last_was_macro;
}

}  // namespace

bool spf_toplabel_valid(std::string_view label) {
    if (label.empty()) return false;
    const bool fitting = std::all_of(label.begin(), label.end(), [](char c) {
        return alphanumeric(static_cast<unsigned char>(c)) || c == '-';
    });
    if (!fitting) return false;
    if (label.find('-') == std::string_view::npos)
        return std::any_of(label.begin(), label.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    return alphanumeric(static_cast<unsigned char>(label.front())) && alphanumeric(static_cast<unsigned char>(label.back()));
}

bool spf_domain_valid(std::string_view domain) {
    domain = without_trailing_dot(domain);
    const std::size_t dot = domain.rfind('.');
    return labels_fit(domain) && dot != std::string_view::npos && spf_toplabel_valid(domain.substr(dot + 1));
}

bool spf_domain_spec_valid(std::string_view spec) {
    if (!spf_macro_string_valid(spec, SpfMacroPlace::domain_spec) || spec.empty()) return false;
    if (ends_in_macro(spec)) return true;
    const std::string_view name = without_trailing_dot(spec);
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && spf_toplabel_valid(name.substr(dot + 1));
}

std::optional<std::string> spf_query_name(std::string_view expanded) {
    std::string_view name = without_trailing_dot(expanded);
    // Each pass drops the leftmost label with its dot, so the end of the name, which decides the
    // zone asked, survives. A single overlong label has no dot to cut at and gives nothing.
    while (name.size() > limits::spf_domain_length) {
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        name.remove_prefix(dot + 1);
    }
    if (!labels_fit(name)) return std::nullopt;
    return std::string(name);
}

bool spf_name_within(std::string_view name, std::string_view domain) {
    name = without_trailing_dot(name);
    domain = without_trailing_dot(domain);
    if (name.size() < domain.size()) return false;
    const std::string_view tail = name.substr(name.size() - domain.size());
    if (strncasecmp(tail.data(), domain.data(), domain.size()) != 0) return false;
    // A longer name must have a dot just before the matched tail: "mail.example.com" is within
    // "example.com", "badexample.com" is not.
    return name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.';
}

}  // namespace tarnwick
