#include "platform/privileges.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/limits.hpp"
#include "platform/client_address_sockets.hpp"
#include "platform/kernel_facilities.hpp"
#include "platform/unique_fd.hpp"

#include "../fixtures/child_run.hpp"

namespace tarnwick::platform {
namespace {

constexpr unsigned long net_admin_bit = 1ul << 12;  // CAP_NET_ADMIN

// A line of /proc/self/status ("CapEff", "NoNewPrivs", ...), its value.
std::string status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return {};
}

// The process's capability sets as numbers: effective, permitted, inheritable, ambient.
std::vector<unsigned long> capability_sets() {
    std::vector<unsigned long> sets;
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) sets.push_back(std::stoul(status_field(set), nullptr, 16));
    return sets;
}

// In a child: drops to nobody, checks it is for good, then runs the checks
// of what it kept; the first that fails is its exit status.
int drop_in_child(bool keep_net_admin, const std::function<int()>& then) {
    const tarnwick::testing::ChildRun run = tarnwick::testing::run_in_child([keep_net_admin, &then] {
        const auto nobody = find_account("nobody");
        if (!nobody || !drop_privileges(*nobody, keep_net_admin).empty()) _exit(10);
        if (getuid() != nobody->uid || geteuid() != nobody->uid || getgid() != nobody->gid) _exit(11);
        if (setuid(0) == 0) _exit(12);
        if (status_field("NoNewPrivs") != "1") _exit(13);
        _exit(then());
    });
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

bool sets_are(const std::vector<unsigned long>& wanted) { return capability_sets() == wanted; }

// A foreign address, bound (port 0) without being sent anything.
sockaddr_storage foreign_address(int family) {
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) inet_pton(AF_INET6, "2001:db8::9", &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
    else inet_pton(AF_INET, "203.0.113.9", &reinterpret_cast<sockaddr_in&>(address).sin_addr);
    return address;
}

bool binds(int socket, const sockaddr_storage& address) {
    const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

TEST(Privileges, DropIsForGoodWithNoCapabilities) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    EXPECT_EQ(drop_in_child(false, [] { return sets_are({0, 0, 0, 0}) ? 0 : 20; }), 0);
}

// The form chosen for the transparent source and the appliance kernel's
// option: the daemon keeps CAP_NET_ADMIN permitted only; a session takes it
// up to make its stock of sockets for the client's address before it reads
// a byte of its client, then sheds every capability for good. The sockets
// made then still bind the client's (foreign) address; a socket made after
// cannot be given that power, and the stock is bounded.
TEST(Privileges, ASessionMakesItsClientAddressSocketsThenHoldsNoCapability) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        EXPECT_EQ(drop_in_child(true, [family] {
            if (!sets_are({0, net_admin_bit, 0, 0})) return 20;
            if (!take_up_net_admin() || !sets_are({net_admin_bit, net_admin_bit, 0, 0})) return 21;
            const sockaddr_storage client = foreign_address(family);
            if (make_client_address_sockets(client, true, limits::client_address_sockets) != limits::client_address_sockets)
                return 22;
            if (!shed_capabilities().empty() || !sets_are({0, 0, 0, 0}) || take_up_net_admin()) return 23;
            const int other_family = family == AF_INET ? AF_INET6 : AF_INET;
            if (client_address_sockets_made(other_family) || take_client_address_socket(other_family)) return 24;
            for (std::size_t taken = 0; taken < limits::client_address_sockets; ++taken) {
                const UniqueFd made = take_client_address_socket(family);
                if (!made || !binds(made.get(), client)) return 25;
            }
            if (take_client_address_socket(family) || !client_address_sockets_made(family)) return 26;
            const UniqueFd late(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (allow_foreign_source(late.get(), family) || errno != EPERM) return 27;
            return 0;
        }), 0);
    }
}

TEST(Privileges, UnknownUserHasNoAccount) {
    EXPECT_FALSE(find_account("no-such-user-here").has_value());
    const auto root = find_account("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->is_root());
}

}  // namespace
}  // namespace tarnwick::platform
