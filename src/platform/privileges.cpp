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

// Only CAP_NET_ADMIN in every set, ambient included, so that it survives the
// change of user and reaches every session.
std::string keep_only_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_NET_ADMIN;
    if (syscall(SYS_capset, &header, data) != 0) return failed("capset");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) return failed("ambient CAP_NET_ADMIN");
    return {};
}

}  // namespace

bool holds_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &header, data) == 0 && (data[0].permitted & (1u << CAP_NET_ADMIN)) != 0;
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
        if (std::string problem = keep_only_net_admin(); !problem.empty()) return problem;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no new privileges");
    return {};
}

}  // namespace tarnwick::platform
