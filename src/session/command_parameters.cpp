#include "session/command_parameters.hpp"

#include <strings.h>

#include "session/envelope_line.hpp"

namespace tarnwick {

namespace {

struct ParameterExtension {
    const char* parameter;
    const char* extension;
};

// Parameters whose extension has another name; any other parameter belongs
// to the extension of its own name.
constexpr ParameterExtension parameter_extensions[] = {
    {"BODY", "8BITMIME"},       {"RET", "DSN"},           {"ENVID", "DSN"},      {"NOTIFY", "DSN"},
    {"ORCPT", "DSN"},           {"BY", "DELIVERBY"},      {"HOLDFOR", "FUTURERELEASE"},
    {"HOLDUNTIL", "FUTURERELEASE"},
};

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t skip_blanks(std::string_view line, std::size_t position) {
    while (position < line.size() && is_blank(line[position])) ++position;
    return position;
}

std::size_t end_of_parameter(std::string_view line, std::size_t position) {
    while (position < line.size() && !is_blank(line[position])) ++position;
    return position;
}

}  // namespace

std::string_view extension_of_parameter(std::string_view keyword, std::string_view value) {
    // This value is tested before the table, where BODY would otherwise give 8BITMIME whatever its
    // value.
    if (same_word(keyword, "BODY") && same_word(value, "BINARYMIME")) return "BINARYMIME";
    for (const auto& entry : parameter_extensions)
        if (same_word(keyword, entry.parameter)) return entry.extension;
    // The result may be a view into the caller's keyword, so it is valid only as long as that
    // text.
    return keyword;
}

std::string keep_announced_parameters(std::string_view line, std::size_t start, const ServerExtensions& extensions,
                                      std::vector<std::string>& removed) {
    if (start >= line.size()) return std::string(line);
    std::string kept(line.substr(0, start));
    bool changed = false;
    std::size_t position = start;
    while ((position = skip_blanks(line, position)) < line.size()) {
        const std::size_t end = end_of_parameter(line, position);
        const std::string_view parameter = line.substr(position, end - position);
        const std::size_t equals = parameter.find('=');
        const std::string_view keyword = parameter.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
        if (extensions.has(extension_of_parameter(keyword, value))) {
            kept.append(" ").append(parameter);
        } else {
            removed.emplace_back(parameter);
            changed = true;
        }
        position = end;
    }
    return changed ? kept : std::string(line);
}

}  // namespace tarnwick
