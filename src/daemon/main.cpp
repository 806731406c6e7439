// tarnwick: the transparent SMTP filtering proxy daemon. It reads no
// environment and everything comes from fixed paths; "--help" and
// "--version" print and exit, any other argument is ignored (an appliance's
// start script may pass some).
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/paths.hpp"
#include "daemon/accept_loop.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "daemon/operator_settings.hpp"
#include "daemon/service_places.hpp"
#include "daemon/startup.hpp"
#include "daemon/status_listener.hpp"
#include "net/socket_address.hpp"
#include "platform/kernel_facilities.hpp"
#include "platform/privileges.hpp"

namespace {
constexpr int launcher_failure_status = 255;
constexpr int start_failure_status = 1;
constexpr const char* usage =
    "usage: tarnwick [--help | --version]\n"
    "\n"
    "The transparent SMTP filtering proxy. Started without options it empties\n"
    "/tmp/tarnwick, detaches and serves port 25 of every local address: the\n"
    "firewall redirects SMTP connections there. Policy comes from the files in\n"
    "/etc/sysconfig/.firewall/, read for every connection; trace lines go to\n"
    "syslog (ident Tarnwick, facility local7) when /var/tmp/tarnwick_logg,\n"
    "_loggg or _logggg exist at start. /etc/tarnwick/unscanned_mail holding\n"
    "\"defer\" refuses a mail whose scan failed for a later try. Once port 25,\n"
    "the TLS key and the spool are taken, it runs as the user named in\n"
    "/etc/tarnwick/user (tarnwick when the file is missing; root keeps root).\n"
    "/etc/tarnwick/metrics holding ADDRESS:PORT serves the figures there:\n"
    "GET /metrics (Prometheus) and GET / (a status page). /etc/tarnwick/\n"
    "verdict_marks holding \"header\" puts the verdict into header lines\n"
    "instead of the Subject; /etc/tarnwick/transparent holding \"on\" makes\n"
    "the connections to the real servers from the client's address.\n"
    "Other arguments are ignored.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";

// A line for whoever started the daemon, and for channel 1.
void warn(const std::string& problem) {
    std::fprintf(stderr, "tarnwick: %s\n", problem.c_str());
    tarnwick::debug_log1("%s", problem.c_str());
}

// A start that cannot go on: one line on standard error and in the system log.
int fail_start(const std::string& cause) {
    tarnwick::log_start_failure(cause.c_str());
    std::fprintf(stderr, "tarnwick: %s\n", cause.c_str());
    return start_failure_status;
}

// The figures' HTTP listener where the operator asked for one (taken while
// still root, so a low port works too). Mail goes on without it: a setting
// that is wrong, or an address that cannot be had, is said and skipped.
tarnwick::UniqueFd listen_for_figures() {
    const std::string endpoint = tarnwick::metrics_endpoint_text();
    if (endpoint.empty()) return {};
    const auto address = tarnwick::read_endpoint(endpoint);
    if (!address) {
        warn("no figures listener: /etc/tarnwick/metrics holds \"" + endpoint + "\", not ADDRESS:PORT");
        return {};
    }
    std::string problem;
    tarnwick::UniqueFd listener = tarnwick::StatusListener::listen_at(*address, problem);
    if (!listener) warn("no figures listener on " + endpoint + " (" + problem + ")");
    else tarnwick::debug_log1("figures listener on %s", endpoint.c_str());
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tarnwick %s\n", TARNWICK_VERSION);
        return 0;
    }
    tarnwick::read_trace_flags();
    tarnwick::read_operator_settings();
    tarnwick::open_trace_log();
    for (const auto& problem : tarnwick::operator_setting_problems()) warn(problem);
    // The port is taken before detaching, so that a failure reaches whoever
    // started the daemon (and systemd sees a failed start), and before the
    // spool is touched: a second start while a daemon runs must not empty
    // the running daemon's spool.
    tarnwick::debug_log1("calling proxy_bind()");
    const char* failed_step = "";
    const int listener = tarnwick::proxy_bind(&failed_step);
    if (listener < 0) {
        const std::string cause = std::string("cannot listen on port 25 (") + failed_step + "): " + std::strerror(errno);
        tarnwick::debug_log1("server_socket failed -- quitting");
        return fail_start(cause);
    }
    const int ipv6_listener = tarnwick::proxy_bind_ipv6();
    if (ipv6_listener < 0)
        warn(std::string("no IPv6 listener on port 25 (") + std::strerror(errno) + "): serving IPv4 only");
    tarnwick::UniqueFd status_listener = listen_for_figures();
    auto account = tarnwick::platform::find_account(tarnwick::service_user_name());
    if (!account && tarnwick::service_user_named()) {
        return fail_start("no user " + tarnwick::service_user_name() +
                          " to run as (named in /etc/tarnwick/user; make install makes tarnwick, or name root)");
    }
    if (!account) {
        // An appliance that never ran the installation: the documented behaviour, loudly.
        warn("no user " + tarnwick::service_user_name() +
             " to run as: the sessions run as root (make install makes the user)");
        account = tarnwick::platform::find_account("root");
        if (!account) account = tarnwick::platform::ServiceAccount{"root", 0, 0};
    }
    // Without a safe spool directory mail is still relayed; only capture fails.
    if (tarnwick::reset_spool_directory(tarnwick::paths::spool_dir_no_slash, account->uid, account->gid) != 0) {
        tarnwick::process_values.spool_usable = 0;
        tarnwick::debug_log1("spool directory %s is not safe: captured mail fails", tarnwick::paths::spool_dir);
    }
    for (const auto& problem : tarnwick::prepare_service_places(*account)) warn(problem);
    if (tarnwick::process_values.transparent_source && !tarnwick::platform::holds_net_admin()) {
        // A wrong setting must not cost mail: the servers see the appliance, as without it.
        tarnwick::process_values.transparent_source = 0;
        warn("no transparent source: the daemon lacks CAP_NET_ADMIN (add it to the unit's CapabilityBoundingSet)");
    }
    if (!account->is_root()) {
        const std::string problem =
            tarnwick::platform::drop_privileges(*account, tarnwick::platform::hands_client_address() ||
                                                              tarnwick::process_values.transparent_source);
        if (!problem.empty()) return fail_start("cannot run as user " + account->name + ": " + problem);
    }
    if (tarnwick::become_daemon() != 0) return launcher_failure_status;
    tarnwick::run_daemon(listener, ipv6_listener, std::move(status_listener));
}
