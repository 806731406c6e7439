// tarnwick-stats: the daemon's figures in a terminal table, read from its
// HTTP endpoint (the address in /etc/tarnwick/metrics unless one is given).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/timeouts.hpp"
#include "daemon/operator_settings.hpp"
#include "events/figure_names.hpp"
#include "events/metrics_reading.hpp"
#include "net/connect_timeout.hpp"
#include "net/socket_address.hpp"
#include "platform/unique_fd.hpp"

namespace {

using namespace tarnwick;

constexpr int usage_status = 2;
constexpr int failure_status = 1;
constexpr std::size_t max_answer_bytes = 4 << 20;

constexpr const char* usage =
    "usage: tarnwick-stats [--address ADDRESS:PORT] [--prometheus]\n"
    "\n"
    "Shows the figures of the running daemon: connections, mails by road,\n"
    "verdicts, actions, failed scans, TLS handshakes, the sender checks'\n"
    "results and step times. They are read from the daemon's figures\n"
    "listener, by default at the address in /etc/tarnwick/metrics.\n"
    "\n"
    "  --address ADDRESS:PORT  the listener to read (127.0.0.1:9325, [::1]:9325)\n"
    "  --prometheus            print the exposition as the daemon gives it\n";

struct Options {
    std::string endpoint;
    bool prometheus = false;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--prometheus") {
            options.prometheus = true;
        } else if (argument == "--address" && index + 1 < argc) {
            options.endpoint = argv[++index];
        } else {
            return false;
        }
    }
    if (options.endpoint.empty()) options.endpoint = metrics_endpoint_text();
    return true;
}

int fail(const std::string& problem) {
    std::fprintf(stderr, "tarnwick-stats: %s\n", problem.c_str());
    return failure_status;
}

// The whole answer to GET /metrics, read within the listener's own time limit.
bool fetch_metrics(const SocketAddress& address, const std::string& endpoint, std::string& answer,
                   std::string& problem) {
    const int limit = timeouts::http_exchange_milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || !connect_within(socket.get(), address, limit)) {
        problem = "cannot connect to " + endpoint + ": " + std::strerror(errno);
        return false;
    }
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: " + endpoint + "\r\nConnection: close\r\n\r\n";
    if (send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        problem = "cannot send the request to " + endpoint;
        return false;
    }
    char block[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{socket.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            problem = "no whole answer from " + endpoint + " in time";
            return false;
        }
        const ssize_t got = recv(socket.get(), block, sizeof block, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(block, static_cast<std::size_t>(got));
        if (answer.size() > max_answer_bytes) {
            problem = "the answer from " + endpoint + " is too large";
            return false;
        }
    }
    const std::size_t body = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) {
        problem = endpoint + " answered: " + answer.substr(0, answer.find('\r'));
        return false;
    }
    answer.erase(0, body + 4);
    return true;
}

std::string count_text(double value) { return std::to_string(static_cast<unsigned long long>(value)); }

template <std::size_t size>
void print_row(const MetricSamples& samples, const char* title, const std::string& family, const std::string& label,
               const std::array<std::string_view, size>& names) {
    std::printf("%-16s", title);
    for (const std::string_view name : names)
        std::printf("  %.*s %s", static_cast<int>(name.size()), name.data(),
                    count_text(metric_value(samples, family, {{label, std::string(name)}})).c_str());
    std::printf("\n");
}

// One row per method of the sender checks, with the results it can give.
void print_sender_checks(const MetricSamples& samples) {
    for (std::size_t method = 0; method < figure_names::authentication_methods.size(); ++method) {
        const std::string name(figure_names::authentication_methods[method]);
        std::printf("%-16s", ("checks " + name).c_str());
        for (std::size_t result = 0; result < figure_names::authentication_results.size(); ++result) {
            if (!figure_names::authentication_results_given[method][result]) continue;
            const std::string_view word = figure_names::authentication_results[result];
            std::printf("  %.*s %s", static_cast<int>(word.size()), word.data(),
                        count_text(metric_value(samples, "tarnwick_authentication_total",
                                                {{"method", name}, {"result", std::string(word)}}))
                            .c_str());
        }
        std::printf("\n");
    }
}

void print_steps(const MetricSamples& samples) {
    std::printf("\n%-10s %10s %12s\n", "step", "times", "mean");
    for (const std::string_view step : figure_names::steps) {
        const std::map<std::string, std::string> labels = {{"step", std::string(step)}};
        const double count = metric_value(samples, "tarnwick_step_seconds_count", labels);
        const double sum = metric_value(samples, "tarnwick_step_seconds_sum", labels);
        char mean[32] = "-";
        if (count > 0) std::snprintf(mean, sizeof mean, "%.3f s", sum / count);
        std::printf("%-10.*s %10s %12s\n", static_cast<int>(step.size()), step.data(), count_text(count).c_str(), mean);
    }
}

void print_table(const MetricSamples& samples, const std::string& endpoint) {
    const auto started = static_cast<std::time_t>(metric_value(samples, "tarnwick_start_time_seconds"));
    std::tm parts{};
    gmtime_r(&started, &parts);
    char since[64];
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S UTC", &parts);
    std::printf("tarnwick at %s, running since %s\n\n", endpoint.c_str(), since);
    std::printf("%-16s  %s of %s places\n", "sessions", count_text(metric_value(samples, "tarnwick_sessions")).c_str(),
                count_text(metric_value(samples, "tarnwick_session_limit")).c_str());
    print_row(samples, "connections", "tarnwick_connections_total", "result", figure_names::connection_results);
    print_row(samples, "mails", "tarnwick_mails_total", "road", figure_names::roads);
    print_row(samples, "verdicts", "tarnwick_verdicts_total", "verdict", figure_names::verdicts);
    print_row(samples, "actions", "tarnwick_actions_total", "action", figure_names::actions);
    print_row(samples, "scan failures", "tarnwick_scan_failures_total", "scanner", figure_names::scanners);
    print_row(samples, "rate refusals", "tarnwick_rate_refusals_total", "rate", figure_names::rates);
    std::printf("%-16s", "tls handshakes");
    for (const std::string_view leg : figure_names::tls_legs)
        for (const std::string_view result : figure_names::tls_results)
            std::printf("  %.*s %.*s %s", static_cast<int>(leg.size()), leg.data(), static_cast<int>(result.size()),
                        result.data(),
                        count_text(metric_value(samples, "tarnwick_tls_handshakes_total",
                                            {{"leg", std::string(leg)}, {"result", std::string(result)}}))
                            .c_str());
    std::printf("\n");
    print_sender_checks(samples);
    print_steps(samples);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs(usage, stderr);
        return usage_status;
    }
    if (options.endpoint.empty())
        return fail("no address: /etc/tarnwick/metrics is missing or empty (give --address ADDRESS:PORT)");
    const auto address = read_endpoint(options.endpoint);
    if (!address) return fail("\"" + options.endpoint + "\" is no ADDRESS:PORT");
    std::string exposition, problem;
    if (!fetch_metrics(*address, options.endpoint, exposition, problem)) return fail(problem);
    if (options.prometheus) {
        std::fwrite(exposition.data(), 1, exposition.size(), stdout);
        return 0;
    }
    print_table(read_metric_samples(exposition), options.endpoint);
    return 0;
}
