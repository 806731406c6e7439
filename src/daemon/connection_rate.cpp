#include "daemon/connection_rate.hpp"

#include <ctime>
#include <sys/socket.h>

#include "common/paths.hpp"
#include "net/socket_address.hpp"
#include "policy/client_key.hpp"
#include "policy/policy_loader.hpp"
#include "policy/relay_control.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

const std::vector<RelayIp>& ConnectionRate::relay_networks() {
    struct stat now {};
    if (stat(relay_ips_path(paths::policy_dir).c_str(), &now) != 0) now = {};
    if (read_once_ && same_file(now, seen_)) return networks_;
    networks_ = read_relay_ips_from(paths::policy_dir);
    seen_ = now;
    read_once_ = true;
    return networks_;
}

bool ConnectionRate::admits(int client, ClientRates& table) {
    if (process_values.rate_connections == 0) return true;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return true;
    const std::optional<ClientKey> key = client_key(peer);
    if (!key) return true;
    const std::string address = address_text(peer);
    if (relay_allowed(relay_networks(), address.c_str())) return true;
    if (table.take(*key, process_values.rate_connections, std::time(nullptr))) return true;
    debug_log1("client %s over its rate of %u connections a minute: refused", address.c_str(),
               process_values.rate_connections);
    return false;
}

}  // namespace tarnwick
