/*
 * Removes from a MAIL or RCPT line the parameters whose extension the server has not announced.
 * keep_announced_parameters finds the end of the path with parameters_start, then looks up each
 * blank-separated parameter through extension_of_parameter and copies or drops it. Whenever the
 * line does not have the expected shape, npos travels up from the helpers and the line is returned
 * as it came.
 */
#include "session/command_parameters.hpp"

#include <strings.h>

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
    while (position < line.size() && line[position] == ' ') ++position;
    return position;
}

// The end of a bracketed path starting at position, quoted parts and escaped
// characters included; npos when it is not closed.
std::size_t end_of_bracketed_path(std::string_view line, std::size_t position) {
    bool quoted = false;
    for (std::size_t i = position + 1; i < line.size(); ++i) {
        // The character after a backslash is skipped, so in "<a\>b>" the path ends at the second
        // '>', and an escaped quote does not switch quoted.
        if (line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == '>' && !quoted) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Where the parameters of "MAIL FROM:<path> ..." or "RCPT TO:<path> ..." start; npos
// when the line has another shape.
std::size_t parameters_start(std::string_view line) {
    // For "MAIL FROM:<a@b> SIZE=10" the blank is at 4, the keyword starts at 5, the colon is at 9
    // and the path opens at 10. The result is 15, the blank before SIZE.
    std::size_t position = skip_blanks(line, 0);
    position = line.find(' ', position);  // past the command word
    if (position == std::string_view::npos) return position;
    position = skip_blanks(line, position);
    const std::size_t colon = line.find(':', position);
    if (colon == std::string_view::npos) return colon;
    // The keyword is everything up to the colon and must match exactly, so "FROM :" with a blank
    // before the colon yields npos and the line stays unchanged.
    const std::string_view keyword = line.substr(position, colon - position);
    if (!same_word(keyword, "FROM") && !same_word(keyword, "TO")) return std::string_view::npos;
    position = skip_blanks(line, colon + 1);
    if (position < line.size() && line[position] == '<') return end_of_bracketed_path(line, position);
    // A path without brackets ends at the next blank; with no blank there are no parameters, and
    // find gives npos.
    return line.find(' ', position);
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

std::string keep_announced_parameters(std::string_view line, const ServerExtensions& extensions,
                                      std::vector<std::string>& removed) {
    const std::size_t start = parameters_start(line);
    if (start == std::string_view::npos || start >= line.size()) return std::string(line);
    std::string kept(line.substr(0, start));
    bool changed = false;
    std::size_t position = start;
    // If SIZE is announced but DSN is not, "MAIL FROM:<a@b> SIZE=10 RET=FULL" becomes "MAIL
    // FROM:<a@b> SIZE=10" and "RET=FULL" is added to removed. Entries already in removed stay.
    while ((position = skip_blanks(line, position)) < line.size()) {
        std::size_t end = line.find(' ', position);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view parameter = line.substr(position, end - position);
        const std::size_t equals = parameter.find('=');
        // Without '=' equals is npos, and substr then takes the whole parameter as the keyword.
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
    // kept joins parameters with single blanks, so the original line is returned when nothing was
    // removed, its spacing untouched.
    return changed ? kept : std::string(line);
}

}  // namespace tarnwick
