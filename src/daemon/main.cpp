// tarnwick: the transparent SMTP filtering proxy daemon. It reads no options
// and no environment; everything comes from fixed paths.
#include "common/paths.hpp"
#include "daemon/accept_loop.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "daemon/startup.hpp"

namespace {
constexpr int launcher_failure_status = 255;
}

int main() {
    tarnwick::read_trace_flags();
    // Without a safe spool directory mail is still relayed; only capture fails.
    if (tarnwick::reset_spool_directory(tarnwick::paths::spool_dir_no_slash) != 0)
        tarnwick::process_values.spool_usable = 0;
    if (tarnwick::become_daemon() != 0) return launcher_failure_status;
    tarnwick::run_daemon();
    return 0;
}
