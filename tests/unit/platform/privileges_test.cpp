#include "platform/privileges.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A foreign address (a client's), with a port as getpeername gives it.
sockaddr_storage foreign_address(int family, const char* text) {
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(40000);
    } else {
        inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr);
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(40000);
    }
    return address;
}

sockaddr_storage client_of(int family) { return foreign_address(family, family == AF_INET6 ? "2001:db8::9" : "203.0.113.9"); }
sockaddr_storage other_host_of(int family) { return foreign_address(family, family == AF_INET6 ? "2001:db8::7" : "203.0.113.7"); }

socklen_t length_of(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Whether a socket is bound to the client's address and a port of its own.
bool bound_to_client(int socket, const sockaddr_storage& client) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    if (client.ss_family == AF_INET6) {
        const auto& got = reinterpret_cast<const sockaddr_in6&>(bound);
        return got.sin6_port != 0 && std::memcmp(&got.sin6_addr, &reinterpret_cast<const sockaddr_in6&>(client).sin6_addr,
                                                 sizeof got.sin6_addr) == 0;
    }
    const auto& got = reinterpret_cast<const sockaddr_in&>(bound);
    return got.sin_port != 0 && got.sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(client).sin_addr.s_addr;
}

bool binds(int socket, const sockaddr_storage& address) {
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), length_of(address)) == 0;
}

TEST(Privileges, DropIsForGoodWithNoCapabilities) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    EXPECT_EQ(drop_in_child(false, [] { return sets_are({0, 0, 0, 0}) ? 0 : 20; }), 0);
}

// The form chosen for the transparent source and the appliance kernel's
// option: the daemon keeps CAP_NET_ADMIN permitted only; a session takes it
// up to make its stock of sockets for the client's address before it reads
// a byte of its client, then sheds every capability for good. The stock's
// sockets are bound to the client's (foreign) address and to no other; a
// socket made after cannot be made transparent; the stock is bounded.
TEST(Privileges, ASessionMakesItsClientAddressSocketsThenHoldsNoCapability) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        EXPECT_EQ(drop_in_child(true, [family] {
            if (!sets_are({0, net_admin_bit, 0, 0})) return 20;
            if (!take_up_net_admin() || !sets_are({net_admin_bit, net_admin_bit, 0, 0})) return 21;
            const sockaddr_storage client = client_of(family), other_host = other_host_of(family);
            constexpr std::size_t stock = limits::client_address_sockets;
            if (make_client_address_sockets(client, true, stock) != stock) return 22;
            if (!shed_capabilities().empty() || !sets_are({0, 0, 0, 0}) || take_up_net_admin()) return 23;
            const int other_family = family == AF_INET ? AF_INET6 : AF_INET;
            if (client_address_sockets_made(other_family) != 0 || take_client_address_socket(other_family)) return 24;
            for (std::size_t taken = 0; taken < stock; ++taken) {
                const UniqueFd made = take_client_address_socket(family);
                if (!made || !bound_to_client(made.get(), client) || binds(made.get(), other_host)) return 25;
            }
            if (take_client_address_socket(family) || client_address_sockets_made(family) != stock) return 26;
            const UniqueFd late(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_storage source = other_host;
            if (bind_transparent_source(late.get(), reinterpret_cast<const sockaddr*>(&source), length_of(source)) ||
                errno != EPERM)
                return 27;
            return 0;
        }), 0);
    }
}

// Loopback only: a session's socket whose connect was refused still comes
// from the client's address; it cannot be bound anew to another one.
TEST(Privileges, AClientAddressSocketStaysOnTheClientsAddressAfterAFailedConnect) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    EXPECT_EQ(drop_in_child(true, [] {
        const sockaddr_storage client = foreign_address(AF_INET, "127.0.0.5");
        if (!take_up_net_admin() || make_client_address_sockets(client, true, 1) != 1) return 20;
        if (!shed_capabilities().empty()) return 21;
        // A port of the loopback address that nothing listens on.
        const UniqueFd closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage refusing = foreign_address(AF_INET, "127.0.0.1");
        reinterpret_cast<sockaddr_in&>(refusing).sin_port = 0;
        socklen_t length = sizeof refusing;
        if (!binds(closed.get(), refusing) ||
            getsockname(closed.get(), reinterpret_cast<sockaddr*>(&refusing), &length) != 0)
            return 22;
        const UniqueFd made = take_client_address_socket(AF_INET);
        if (!made || connect(made.get(), reinterpret_cast<const sockaddr*>(&refusing), sizeof(sockaddr_in)) == 0 ||
            errno != ECONNREFUSED)
            return 23;
        if (binds(made.get(), foreign_address(AF_INET, "127.0.0.6")) || !bound_to_client(made.get(), client)) return 24;
        return 0;
    }), 0);
}

TEST(Privileges, UnknownUserHasNoAccount) {
    EXPECT_FALSE(find_account("no-such-user-here").has_value());
    const auto root = find_account("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->is_root());
}

}  // namespace
}  // namespace tarnwick::platform
