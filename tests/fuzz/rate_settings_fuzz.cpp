// Arbitrary /etc/tarnwick/rates files. Properties: each line that says
// something either sets a rate or is said as a problem, never both and never
// neither; a rate set lies between 1 and the most a rate may be, and is the
// number of the last line that names it; the settings written back as lines
// read to the same settings without a problem.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "policy/rate_settings.hpp"

namespace {

constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// The line read on its own terms: the rate it names and its number, when it is one.
bool oracle_line(std::string_view line, tarnwick::RateSettings& settings) {
    const std::size_t blank = line.find_first_of(blanks);
    if (blank == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, blank);
    std::string_view digits = trimmed(line.substr(blank));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 6) return false;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (value < 1 || value > tarnwick::limits::rate_most) return false;
    unsigned* rate = name == "connections" ? &settings.connections
                     : name == "mails"     ? &settings.mails
                     : name == "recipients" ? &settings.recipients
                                            : nullptr;
    if (!rate) return false;
    *rate = value;
    return true;
}

std::string written(const tarnwick::RateSettings& settings) {
    std::string text;
    if (settings.connections) text += "connections " + std::to_string(settings.connections) + "\n";
    if (settings.mails) text += "mails " + std::to_string(settings.mails) + "\n";
    if (settings.recipients) text += "recipients " + std::to_string(settings.recipients) + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::bytes_of(data, size));
    const tarnwick::RateReading reading = tarnwick::read_rate_settings(text);
    tarnwick::RateSettings expected;
    std::size_t refused = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (!oracle_line(line, expected)) ++refused;
    }
    if (!(reading.settings == expected) || reading.problems.size() != refused) std::abort();
    for (const unsigned rate : {reading.settings.connections, reading.settings.mails, reading.settings.recipients})
        if (rate > tarnwick::limits::rate_most) std::abort();
    const tarnwick::RateReading again = tarnwick::read_rate_settings(written(reading.settings));
    if (!(again.settings == reading.settings) || !again.problems.empty()) std::abort();
    return 0;
}
