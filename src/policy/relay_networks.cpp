/*
 * Answers relay questions from a cached network list that refresh brings up to date before
 * relay_allowed walks it; when stat fails on the file the list is emptied, so no address is
 * allowed.
 */
#include "policy/relay_networks.hpp"

#include "policy/policy_loader.hpp"
#include "policy/relay_control.hpp"

namespace tarnwick {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

RelayNetworks::RelayNetworks(const char* policy_dir) : dir_(policy_dir), path_(relay_ip_path(policy_dir)) {}

void RelayNetworks::refresh() {
    struct stat now {};
    const bool present = stat(path_.c_str(), &now) == 0;
    if (looked_ && present == present_ && (!present || same_file(now, seen_))) return;
    looked_ = true;
    present_ = present;
    // Keeps the stat taken before the read: a change made during the read then differs from it at
    // the next question.
    seen_ = now;
    networks_ = present ? read_relay_ips_from(dir_.c_str()) : std::vector<RelayIp>{};
    ++reads_;
}

bool RelayNetworks::allows(const char* address) {
    refresh();
    return relay_allowed(networks_, address) != 0;
}

}  // namespace tarnwick
