#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "events/figure_names.hpp"
#include "platform/shared_pages.hpp"
#include "policy/authentication_outcome.hpp"
#include "policy/mail_figures.hpp"

// The operator's figures: counters in memory the daemon shares with every
// session it forks. Every change is one atomic add on an aligned 64-bit word,
// so a session killed at any instant leaves nothing half-done and loses at
// most the adds it had not made yet. Only the daemon writes the hour marks
// behind the 24-hour chart.
namespace tarnwick {

enum class ConnectionResult : std::size_t { served, refused_limit, loop, refused_relay, refused_share, refused_rate };
enum class TlsLeg : std::size_t { client, server };
enum class RateLimit : std::size_t { connections, mails, recipients };

// Upper bounds, in seconds, of the step histograms' buckets (+Inf follows).
inline constexpr std::array<double, 17> step_bucket_bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                              0.1,   0.25,   0.5,   1,    2.5,   5,
                                                              10,    25,     50,    100,  300};
inline constexpr int chart_hours = 24;
inline constexpr std::time_t seconds_per_hour = 3600;

// A mail as the figures count it: its road, its verdict when it was scanned
// to one, what became of it, what its steps cost and, when the sender checks
// ran, what they found (one SPF and one DMARC result, a DKIM result per
// signature or dkim=none for an unsigned mail).
struct MailTally {
    std::string_view road;
    std::optional<std::string_view> verdict;
    std::vector<std::string> actions;
    MailFigures figures;
    const AuthenticationOutcome* authentication = nullptr;
};

using AuthenticationCounts = std::array<std::array<std::uint64_t, figure_names::authentication_results.size()>,
                                        figure_names::authentication_methods.size()>;

struct StepHistogram {
    std::array<std::uint64_t, step_bucket_bounds.size()> buckets{};  // each its own, not cumulative
    std::uint64_t count = 0;
    std::uint64_t sum_microseconds = 0;
};

struct HourTotals {
    std::time_t start = 0;  // the hour's first second
    std::array<std::uint64_t, figure_names::roads.size()> roads{};
    std::array<std::uint64_t, figure_names::verdicts.size()> verdicts{};
};

// A copy of every figure at one moment, for the exposition and the page.
struct FigureSnapshot {
    std::array<std::uint64_t, figure_names::connection_results.size()> connections{};
    std::array<std::uint64_t, figure_names::roads.size()> mails{};
    std::array<std::uint64_t, figure_names::verdicts.size()> verdicts{};
    std::array<std::uint64_t, figure_names::actions.size()> actions{};
    std::array<std::uint64_t, scanner_count> scan_failures{};
    std::array<StepHistogram, mail_step_count> steps{};
    std::array<std::array<std::uint64_t, 2>, 2> tls{};  // [leg][ok, failed]
    AuthenticationCounts authentication{};               // [method][result]
    // The DNS block lists' answers, by the list's place in the setting; the
    // clients refused by their sum.
    std::array<std::array<std::uint64_t, figure_names::block_list_results.size()>, limits::block_lists> block_lists{};
    std::uint64_t block_list_refusals = 0;
    std::array<HourTotals, chart_hours> last_hours{};    // oldest first, the current hour last
    std::array<std::uint64_t, figure_names::rates.size()> rate_refusals{};
};

class SharedFigures {
public:
    SharedFigures();
    ~SharedFigures();
    SharedFigures(const SharedFigures&) = delete;
    SharedFigures& operator=(const SharedFigures&) = delete;

    void count_connection(ConnectionResult result);
    void count_mail(const MailTally& mail);
    void count_tls_handshake(TlsLeg leg, bool ok);
    // result: the index in figure_names::block_list_results.
    void count_block_list(std::size_t list, std::size_t result);
    void count_block_list_refusal();
    void count_rate_refusal(RateLimit rate);

    // The daemon, in its loop: the hours up to now get their marks, so each
    // hour's mails are told apart from the next hour's.
    void mark_hours(std::time_t now);
    FigureSnapshot snapshot(std::time_t now) const;

    struct Table;

private:
    void count_authentication(const AuthenticationOutcome& outcome);

    platform::SharedPages pages_;
    Table* table_ = nullptr;
};

// The table the daemon made before it forked, for the counts of this process.
void use_shared_figures(SharedFigures* figures);
// Counted in the table of this process; nothing when it has none.
void count_connection(ConnectionResult result);
void count_mail(const MailTally& mail);
void count_tls_handshake(TlsLeg leg, bool ok);
void count_block_list(std::size_t list, std::size_t result);
void count_block_list_refusal();
void count_rate_refusal(RateLimit rate);

}  // namespace tarnwick
