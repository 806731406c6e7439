#pragma once
#include <array>
#include <cstddef>
#include <string_view>

#include "policy/mail_figures.hpp"

// The names of what the operator's figures count, as the exposition, the
// status page and the dashboards use them. A name's place in its list is its
// counter's index in the shared table.
namespace tarnwick::figure_names {

inline constexpr std::array<std::string_view, 4> connection_results = {"served", "refused_limit", "loop",
                                                                       "refused_relay"};
inline constexpr std::array<std::string_view, 4> roads = {"passed", "captured", "oversize", "gateway"};
inline constexpr std::array<std::string_view, 3> verdicts = {"clean", "virus", "spam"};
inline constexpr std::array<std::string_view, 8> actions = {"delivered",   "tagged",    "notice",   "quarantined",
                                                            "forwarded",   "dropped",   "deferred", "refused"};
inline constexpr std::array<std::string_view, scanner_count> scanners = {"clamd", "spamd", "bogofilter",
                                                                         "clearinghouse", "callback"};
inline constexpr std::array<std::string_view, mail_step_count> steps = {"virus",    "bayes",    "spamd",  "checksum",
                                                                        "callback", "delivery", "forward"};
inline constexpr std::array<std::string_view, 2> tls_legs = {"client", "server"};
inline constexpr std::array<std::string_view, 2> tls_results = {"ok", "failed"};

// The index of a name in its list; the list's size when it is not there.
template <std::size_t size>
constexpr std::size_t index_of(const std::array<std::string_view, size>& names, std::string_view name) {
    for (std::size_t index = 0; index < size; ++index)
        if (names[index] == name) return index;
    return size;
}

}  // namespace tarnwick::figure_names
