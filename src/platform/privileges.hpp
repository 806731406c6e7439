#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

// The daemon does as root only what needs root (the port, the TLS key, the
// event queue, the spool folder) and then runs, with every session it forks,
// as the service account for good.
namespace tarnwick::platform {

struct ServiceAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool is_root() const { return uid == 0; }
};

// The account of a user name (its primary group), or none when there is no such user.
std::optional<ServiceAccount> find_account(const std::string& name);

// Whether the account may write into a folder (owner, group or others bits,
// as the kernel would decide for it).
bool account_may_write(const ServiceAccount& account, const std::string& folder);

// Becomes the account for good: no supplementary groups but its own, its
// group and user, a check that root cannot be had back, and no new
// privileges through any program it runs. With keep_net_admin the process
// keeps CAP_NET_ADMIN in its permitted set alone (not effective, not
// inherited, not ambient): a session forked from it takes it up to make its
// sockets for the client's address and then sheds it. An empty text, or why
// the drop failed (the caller must not go on).
std::string drop_privileges(const ServiceAccount& account, bool keep_net_admin);

// Whether the process may keep CAP_NET_ADMIN at all (a service manager can
// have taken it out of its bounding set).
bool holds_net_admin();

// Makes a permitted CAP_NET_ADMIN effective; false when it is not permitted.
bool take_up_net_admin();

// Gives up every capability for good: the permitted, effective, inheritable
// and ambient sets cleared (and checked), so that nothing, however taken
// over, can get one back. An empty text, or why not (the caller must not
// serve anyone then).
std::string shed_capabilities();

}  // namespace tarnwick::platform
