#pragma once
#include <array>
#include <cstddef>
#include <string_view>

#include "policy/authentication_outcome.hpp"
#include "policy/mail_figures.hpp"

// The names of what the operator's figures count, as the exposition, the
// status page and the dashboards use them. A name's place in its list is its
// counter's index in the shared table.
namespace tarnwick::figure_names {

inline constexpr std::array<std::string_view, 6> connection_results = {"served", "refused_limit", "loop",
                                                                       "refused_relay", "refused_share",
                                                                       "refused_rate"};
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
// The rates per client whose limit refused a connection, a MAIL or a RCPT.
inline constexpr std::array<std::string_view, 3> rates = {"connections", "mails", "recipients"};

// The sender checks: a method's results in AuthResult's order, so that a
// result's value is its place; each method exposes only what it can give.
inline constexpr std::array<std::string_view, 3> authentication_methods = {"spf", "dkim", "dmarc"};
inline constexpr std::array<std::string_view, 8> authentication_results = {
    "none", "pass", "fail", "softfail", "neutral", "policy", "temperror", "permerror"};
enum class AuthenticationMethod : std::size_t { spf, dkim, dmarc };
inline constexpr std::array<std::array<bool, authentication_results.size()>, authentication_methods.size()>
    authentication_results_given = {{
        {true, true, true, true, true, false, true, true},     // spf: no policy
        {true, true, true, false, true, true, true, true},     // dkim: no softfail
        {true, true, true, false, false, false, true, true},   // dmarc: none, pass, fail and the errors
    }};
static_assert(static_cast<std::size_t>(AuthResult::permerror) + 1 == authentication_results.size());

// What one DNS block list's answer about a client was: it lists the
// client, it does not, an error of the list (a refusal, an answer outside
// its codes), or no answer in time.
inline constexpr std::array<std::string_view, 4> block_list_results = {"listed", "clean", "error", "timeout"};

// The index of a name in its list; the list's size when it is not there.
template <std::size_t size>
constexpr std::size_t index_of(const std::array<std::string_view, size>& names, std::string_view name) {
    for (std::size_t index = 0; index < size; ++index)
        if (names[index] == name) return index;
    return size;
}

}  // namespace tarnwick::figure_names
