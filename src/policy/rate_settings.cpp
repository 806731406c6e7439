/*
 * Turns the operator's rate text into three numbers and a list of complaints. read_rate_settings
 * cuts the text into lines, drops blank ones and remarks, and hands each other line to
 * read_rate_line, which stores a rate only once the whole line has proved good. A refused line
 * changes no rate and becomes a problem message, and reading goes on with the next line.
 */
#include "policy/rate_settings.hpp"

#include <charconv>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

unsigned* rate_named(RateSettings& settings, std::string_view name) {
    if (name == "connections") return &settings.connections;
    if (name == "mails") return &settings.mails;
    if (name == "recipients") return &settings.recipients;
    return nullptr;
}

// "NAME N": the rate it sets, or false when the line is no such line.
bool read_rate_line(std::string_view line, RateSettings& settings) {
    const std::size_t blank = line.find_first_of(blanks);
    if (blank == std::string_view::npos) return false;
    unsigned* rate = rate_named(settings, line.substr(0, blank));
    const std::string_view number = trimmed(line.substr(blank));
    unsigned value = 0;
    // from_chars takes no sign here and reports overflow as an error. It stops at the first
    // character that is no digit, so comparing end with the end of the text refuses "mails 5x" and
    // "mails 5 6", which would otherwise count as 5.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (!rate || number.empty() || error != std::errc() || end != number.data() + number.size() || value < 1 ||
        value > limits::rate_most)
        return false;
    *rate = value;
    return true;
}

std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, limits::setting_word_length))
        shown += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
    return shown;
}

}  // namespace

RateReading read_rate_settings(std::string_view text) {
    RateReading reading;
    int number = 0;
    while (!text.empty()) {
        // Blank lines and remarks count too, so the number is the line's place in the text.
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (read_rate_line(line, reading.settings)) continue;
        reading.problems.push_back("line " + std::to_string(number) + " \"" + printable(line) +
                                   "\" is not connections, mails or recipients and a number from 1 to " +
                                   std::to_string(limits::rate_most) + ": not used");
    }
    return reading;
}

}  // namespace tarnwick
