#pragma once
#include <string>
#include <string_view>
#include <vector>

// The rates per client the operator set: "connections N" (a minute),
// "mails N" (a minute) and "recipients N" (a mail), one a line, N a whole
// number from 1 to limits::rate_most. A rate no line sets is off (0).
namespace tarnwick {

struct RateSettings {
    unsigned connections = 0;
    unsigned mails = 0;
    unsigned recipients = 0;
    bool operator==(const RateSettings&) const = default;
};

struct RateReading {
    RateSettings settings;
    // A line each that was not used, said as "line N "TEXT" ..." (the text cut).
    std::vector<std::string> problems;
};

// Blank lines and lines that begin with "#" say nothing; a later line for a
// rate stands over an earlier one.
RateReading read_rate_settings(std::string_view text);

}  // namespace tarnwick
