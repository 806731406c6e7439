// What the handshakes of one TLS connection cost by themselves: the proxy's
// two contexts, as the daemon makes them from a settings folder, shake hands
// with each other in memory, in one process, again and again (the client
// leg's server side and the server leg's client side: the handshake work a
// session does for a connection with TLS on both legs).
//
// usage: tls_handshake_cost SETTINGS_DIR COUNT    prints milliseconds of CPU per connection
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

#include "net/tls.hpp"
#include "net/tls_warm_up.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tls_handshake_cost SETTINGS_DIR COUNT\n");
        return 2;
    }
    const auto settings = tarnwick::load_tls_settings_from(argv[1]);
    if (!settings.client_leg || !settings.server_leg) {
        std::fprintf(stderr, "tls_handshake_cost: both legs must be on (%s)\n", settings.problem.c_str());
        return 1;
    }
    const int count = std::atoi(argv[2]);
    const double start = cpu_seconds();
    for (int n = 0; n < count; ++n)
        if (!tarnwick::handshake_in_memory(tarnwick::tls_client_leg_context(), tarnwick::tls_server_leg_context()))
            return 1;
    std::printf("%.3f\n", (cpu_seconds() - start) * 1000 / count);
    return 0;
}
