#include "platform/privileges.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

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

// In a child: drops to nobody and reports what it kept, through its exit status.
int drop_in_child(bool keep_net_admin) {
    const tarnwick::testing::ChildRun run = tarnwick::testing::run_in_child([keep_net_admin] {
        const auto nobody = find_account("nobody");
        if (!nobody || !drop_privileges(*nobody, keep_net_admin).empty()) _exit(10);
        if (getuid() != nobody->uid || geteuid() != nobody->uid || getgid() != nobody->gid) _exit(11);
        if (setuid(0) == 0) _exit(12);
        if (status_field("NoNewPrivs") != "1") _exit(13);
        const unsigned long wanted = keep_net_admin ? net_admin_bit : 0;
        for (const char* set : {"CapEff", "CapPrm", "CapAmb"})
            if (std::stoul(status_field(set), nullptr, 16) != wanted) _exit(14);
        _exit(0);
    });
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

TEST(Privileges, DropIsForGoodWithNoCapabilities) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    EXPECT_EQ(drop_in_child(false), 0);
}

TEST(Privileges, TheApplianceKernelsBuildKeepsOnlyNetAdmin) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    EXPECT_EQ(drop_in_child(true), 0);
}

TEST(Privileges, UnknownUserHasNoAccount) {
    EXPECT_FALSE(find_account("no-such-user-here").has_value());
    const auto root = find_account("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->is_root());
}

}  // namespace
}  // namespace tarnwick::platform
