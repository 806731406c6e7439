#include "platform/privileges.hpp"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::platform {

namespace {

constexpr mode_t owner_write = S_IWUSR, group_write = S_IWGRP, other_write = S_IWOTH;
constexpr std::size_t passwd_buffer = 16384;

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

constexpr unsigned net_admin_bit = 1u << CAP_NET_ADMIN;

struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    bool read() { return syscall(SYS_capget, &header, data) == 0; }
    bool write() { return syscall(SYS_capset, &header, data) == 0; }
    bool empty() const {
        for (const auto& word : data)
            if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return false;
        return true;
    }
};

// CAP_NET_ADMIN alone and only permitted: not effective, not inherited, not
// ambient, so that nothing the daemon runs has it and each session it forks
// can take it up for the sockets it makes before serving.
std::string keep_net_admin_permitted() {
    CapabilitySets sets;
    sets.data[0].permitted = net_admin_bit;
    return sets.write() ? std::string() : failed("capset");
}

}  // namespace

bool holds_net_admin() {
    CapabilitySets sets;
    return sets.read() && (sets.data[0].permitted & net_admin_bit) != 0;
}

bool take_up_net_admin() {
    CapabilitySets sets;
    if (!sets.read() || (sets.data[0].permitted & net_admin_bit) == 0) return false;
    sets.data[0].effective |= net_admin_bit;
    return sets.write();
}

std::string shed_capabilities() {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return failed("clear ambient capabilities");
    CapabilitySets sets;
    if (!sets.write()) return failed("capset");
    // An empty permitted set holds the ambient one empty too, and cannot be
    // filled again but by a new program, which gains none (no new privileges).
    if (!sets.read() || !sets.empty()) {
        errno = EPERM;
        return failed("capabilities still held");
    }
    return {};
}

std::optional<ServiceAccount> find_account(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(passwd_buffer);
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return ServiceAccount{name, found->pw_uid, found->pw_gid};
}

bool account_may_write(const ServiceAccount& account, const std::string& folder) {
    struct stat status{};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    if (account.is_root()) return true;
    if (status.st_uid == account.uid) return (status.st_mode & owner_write) != 0;
    if (status.st_gid == account.gid) return (status.st_mode & group_write) != 0;
    return (status.st_mode & other_write) != 0;
}

std::string drop_privileges(const ServiceAccount& account, bool keep_net_admin) {
    if (keep_net_admin && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return failed("keep capabilities");
    const gid_t groups[] = {account.gid};
    if (setgroups(1, groups) != 0) return failed("setgroups");
    if (setresgid(account.gid, account.gid, account.gid) != 0) return failed("setgid");
    if (setresuid(account.uid, account.uid, account.uid) != 0) return failed("setuid");
    // No way back: a process that could become root again has dropped nothing.
    if (setuid(0) == 0 || setgid(0) == 0) {
        errno = EPERM;
        return failed("root could be had back");
    }
    if (keep_net_admin) {
        if (std::string problem = keep_net_admin_permitted(); !problem.empty()) return problem;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no new privileges");
    return {};
}

}  // namespace tarnwick::platform
