#pragma once
#include <map>
#include <string>
#include <string_view>

// The figures' exposition read back, as an operator's tool reads the
// daemon's endpoint: 'name{label="value",...} number' lines, comments and
// anything else skipped.
namespace tarnwick {

struct MetricSample {
    std::map<std::string, std::string> labels;
    double value = 0;
};
using MetricSamples = std::multimap<std::string, MetricSample>;

MetricSamples read_metric_samples(std::string_view exposition);

// The value of the first sample of that name whose labels include these; 0 when there is none.
double metric_value(const MetricSamples& samples, const std::string& name,
                    const std::map<std::string, std::string>& labels = {});

}  // namespace tarnwick
