// Arbitrary text as the figures' exposition read back by tarnwick-stats.
// Properties: every sample read has a name of name characters that begins a
// line of the text, followed there by its labels or a blank; no label name is
// empty; and the whole reading never leaves the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "events/metrics_reading.hpp"

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

bool begins_a_line(std::string_view text, const std::string& name) {
    for (std::size_t at = 0; at <= text.size();) {
        const std::string_view line = text.substr(at, text.find('\n', at) - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            (line[name.size()] == '{' || line[name.size()] == ' '))
            return true;
        const std::size_t next = text.find('\n', at);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, sample] : tarnwick::read_metric_samples(text)) {
        if (name.empty()) std::abort();
        for (const char c : name)
            if (!is_name_char(c)) std::abort();
        if (!begins_a_line(text, name)) std::abort();
        for (const auto& [label, value] : sample.labels)
            if (label.empty()) std::abort();
    }
    return 0;
}
