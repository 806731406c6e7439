#pragma once
#include <ctime>
#include <string>

#include "events/metrics_exposition.hpp"
#include "events/shared_figures.hpp"

// The status page: the figures in words and the last 24 hours as charts, in
// one HTML document that needs nothing else (no script, no font, no picture
// from anywhere), readable on a phone as on a desktop. It shows counts only,
// never a text that came from a client.
namespace tarnwick {

std::string status_page(const FigureSnapshot& figures, const DaemonFigures& daemon, std::time_t now);

}  // namespace tarnwick
