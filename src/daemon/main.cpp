// tarnwick: the transparent SMTP filtering proxy daemon. It reads no
// environment and everything comes from fixed paths; "--help" and
// "--version" print and exit, any other argument is ignored (an appliance's
// start script may pass some).
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/paths.hpp"
#include "daemon/accept_loop.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "daemon/operator_settings.hpp"
#include "daemon/startup.hpp"

namespace {
constexpr int launcher_failure_status = 255;
constexpr int listen_failure_status = 1;
constexpr const char* usage =
    "usage: tarnwick [--help | --version]\n"
    "\n"
    "The transparent SMTP filtering proxy. Started without options it empties\n"
    "/tmp/tarnwick, detaches and serves port 25 of every local address: the\n"
    "firewall redirects SMTP connections there. Policy comes from the files in\n"
    "/etc/sysconfig/.firewall/, read for every connection; trace lines go to\n"
    "syslog (ident Tarnwick, facility local7) when /var/tmp/tarnwick_logg,\n"
    "_loggg or _logggg exist at start. /etc/tarnwick/unscanned_mail holding\n"
    "\"defer\" refuses a mail whose scan failed for a later try. Other\n"
    "arguments are ignored.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";
}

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
    for (const auto& problem : tarnwick::operator_setting_problems()) {
        std::fprintf(stderr, "tarnwick: %s\n", problem.c_str());
        tarnwick::debug_log1("%s", problem.c_str());
    }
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
        tarnwick::log_start_failure(cause.c_str());
        std::fprintf(stderr, "tarnwick: %s\n", cause.c_str());
        return listen_failure_status;
    }
    const int ipv6_listener = tarnwick::proxy_bind_ipv6();
    if (ipv6_listener < 0) {
        const std::string cause = std::string("no IPv6 listener on port 25 (") + std::strerror(errno) + "): serving IPv4 only";
        tarnwick::debug_log1("%s", cause.c_str());
        std::fprintf(stderr, "tarnwick: %s\n", cause.c_str());
    }
    // Without a safe spool directory mail is still relayed; only capture fails.
    if (tarnwick::reset_spool_directory(tarnwick::paths::spool_dir_no_slash) != 0) {
        tarnwick::process_values.spool_usable = 0;
        tarnwick::debug_log1("spool directory %s is not safe: captured mail fails", tarnwick::paths::spool_dir);
    }
    if (tarnwick::become_daemon() != 0) return launcher_failure_status;
    tarnwick::run_daemon(listener, ipv6_listener);
}
