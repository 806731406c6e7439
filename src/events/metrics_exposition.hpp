#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "events/shared_figures.hpp"

// The figures in the Prometheus text format (version 0.0.4): a HELP and a
// TYPE line for every family, then its samples.
namespace tarnwick {

inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4";

// What only the daemon knows, beside the shared counters.
struct DaemonFigures {
    int sessions = 0;       // serving a client now
    int session_limit = 0;
    std::time_t start_time = 0;
};

// block_lists: the DNS block lists' zones, in the setting's order (their
// figures' places); their families are left out when there are none.
std::string metrics_exposition(const FigureSnapshot& figures, const DaemonFigures& daemon,
                               const std::vector<std::string>& block_lists = {});

}  // namespace tarnwick
