/*
 * Parses exposition text into a multimap from metric name to labels and value, and looks values up
 * in it. read_metric_samples cuts the text into lines and gives each to read_sample, which uses
 * read_labels for the part in braces. A line that does not parse yields nothing and is dropped
 * without stopping the rest, so a caller cannot tell a bad line from an absent one.
 */
#include "events/metrics_reading.hpp"

#include <cstdlib>
#include <optional>

namespace tarnwick {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// 'label="value",...' up to the closing brace; none when it does not read so.
std::optional<std::map<std::string, std::string>> read_labels(std::string_view text) {
    // A label given twice keeps its last value.
    std::map<std::string, std::string> labels;
    while (!text.empty()) {
        const std::size_t equals = text.find("=\"");
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        const std::size_t quote = text.find('"', equals + 2);
        if (quote == std::string_view::npos) return std::nullopt;
        // In leg="client" equals is 3 and quote is 11, so the value starts at 5 and is 6
        // characters long.
        labels[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 2, quote - equals - 2));
        text.remove_prefix(quote + 1);
        // The comma is optional here, so one after the last label does no harm.
        if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    }
    return labels;
}

std::optional<std::pair<std::string, MetricSample>> read_sample(std::string_view line) {
    std::size_t name_end = 0;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    // A line that is all name has no value, and leaving here also makes rest.front() below valid.
    if (name_end == 0 || name_end == line.size()) return std::nullopt;
    MetricSample sample;
    std::string_view rest = line.substr(name_end);
    if (rest.front() == '{') {
        const std::size_t close = rest.find('}');
        if (close == std::string_view::npos) return std::nullopt;
        auto labels = read_labels(rest.substr(1, close - 1));
        if (!labels) return std::nullopt;
        sample.labels = std::move(*labels);
        rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    // strtod needs a terminated string, which a view into the line is not. It also reads +Inf and
    // NaN.
    const std::string number(rest.substr(1));
    char* end = nullptr;
    sample.value = std::strtod(number.c_str(), &end);
    // A timestamp may follow the value; nothing else may.
    if (end == number.c_str() || (*end != '\0' && *end != ' ')) return std::nullopt;
    return std::make_pair(std::string(line.substr(0, name_end)), std::move(sample));
}

}  // namespace

MetricSamples read_metric_samples(std::string_view exposition) {
    MetricSamples samples;
    while (!exposition.empty()) {
        const std::size_t end = exposition.find('\n');
        const std::string_view line = exposition.substr(0, end);
        // The last line may lack its line break; the whole rest is then taken, and the loop ends.
        exposition.remove_prefix(end == std::string_view::npos ? exposition.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (auto sample = read_sample(line)) samples.emplace(std::move(sample->first), std::move(sample->second));
    }
    return samples;
}

double metric_value(const MetricSamples& samples, const std::string& name,
                    const std::map<std::string, std::string>& labels) {
    // Samples of one name keep the order of the text, so the first match is the earliest. Empty
    // labels match any sample.
    const auto [first, last] = samples.equal_range(name);
    for (auto entry = first; entry != last; ++entry) {
        bool matches = true;
        for (const auto& [label, value] : labels) {
            const auto found = entry->second.labels.find(label);
            matches = matches && found != entry->second.labels.end() && found->second == value;
        }
        if (matches) return entry->second.value;
    }
    // The same result as for a sample whose value is 0.
    return 0;
}

}  // namespace tarnwick
