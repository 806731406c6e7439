/*
 * Runs the host name, address and literal checks over tables of good and bad input. Names and
 * addresses are judged twice, once silently in this process and once griping in a child whose exit
 * status carries the answer and whose standard error carries the warning. Literals are only judged
 * silently.
 */
#include "support/valid_host.hpp"

#include <gtest/gtest.h>
#include <string>

#include "../fixtures/child_run.hpp"

namespace tarnwick {
namespace {

struct HostCase {
    std::string text;
    // Exactly 0 or 1, as it is compared both with the return value and with the child's exit
    // status.
    int valid;
    std::string warning;  // with gripe set; empty when none
};

// Valid when silent, and the same answer with the warning it gives when griping.
void check(int (*predicate)(const char*, int), const HostCase& c) {
    EXPECT_EQ(predicate(c.text.c_str(), 0), c.valid) << c.text;
    // Leaving through _exit hands the answer to the parent without running the test program's exit
    // handlers in the child.
    const auto run = testing::run_in_child([&] { _exit(predicate(c.text.c_str(), 1)); });
    EXPECT_TRUE(run.exited_with(c.valid)) << c.text;
    EXPECT_EQ(run.error_output, c.warning.empty() ? "" : "unknown: warning: " + c.warning + "\n") << c.text;
}

class HostNames : public ::testing::TestWithParam<HostCase> {};
TEST_P(HostNames, Judged) { check(valid_hostname, GetParam()); }

// One label at the longest accepted length and one a single character over it.
const std::string label63(63, 'a'), label64(64, 'a');
// Four labels of 63 and three dots: 4 * 63 + 3 = 255, the longest accepted name.
const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');  // 255
// 3 * 63 + 62 + 1 letters and four dots make 256. Each label is short enough, so only the total
// length can fail.
const std::string name256 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b') + ".c";  // 256

INSTANTIATE_TEST_SUITE_P(
    Cases, HostNames,
    ::testing::Values(HostCase{"mail.example", 1, ""}, HostCase{"a_b.c-d", 1, ""},
                      HostCase{"", 0, "valid_hostname: empty hostname"},
                      HostCase{".example", 0, "valid_hostname: misplaced delimiter: .example"},
                      HostCase{"example.", 0, "valid_hostname: misplaced delimiter: example."},
                      HostCase{"a..b", 0, "valid_hostname: misplaced delimiter: a..b"},
                      HostCase{"-a.b", 0, "valid_hostname: misplaced hyphen: -a.b"},
                      HostCase{"a-.b", 0, "valid_hostname: misplaced hyphen: a-.b"},
                      HostCase{"a.b-", 0, "valid_hostname: misplaced hyphen: a.b-"},
                      HostCase{"a b", 0, "valid_hostname: invalid character 32(decimal): a b"},
                      HostCase{"1.2.3.4", 1, "valid_hostname: numeric hostname: 1.2.3.4"},
                      HostCase{label63, 1, ""},
                      HostCase{label64, 0, "valid_hostname: hostname label too long: " + label64},
                      HostCase{name255, 1, ""},
                      HostCase{name256, 0, "valid_hostname: bad length 256 for " + name256.substr(0, 100) + "..."}));

class HostAddresses : public ::testing::TestWithParam<HostCase> {};
TEST_P(HostAddresses, Judged) { check(valid_hostaddr, GetParam()); }

// Leading zeros are accepted in an octet, but a first octet of 0 is not, and 256 is over the octet
// limit. Empty octets count as misplaced dots, before the number of octets matters: "1..2.3" is
// not reported as a wrong count. Hexadecimal letters pass in the colon form, where g is the first
// letter outside the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostAddresses,
    ::testing::Values(HostCase{"198.18.1.25", 1, ""}, HostCase{"010.001.002.003", 1, ""},
                      HostCase{"fe80::1:abcd", 1, ""},
                      HostCase{"fe80::g", 0, "valid_hostaddr: invalid character 103(decimal): fe80::g"},
                      HostCase{"", 0, "valid_hostaddr: empty address"},
                      HostCase{"0.1.2.3", 0, "valid_hostaddr: bad initial octet value: 0.1.2.3"},
                      HostCase{"1.2.3", 0, "valid_hostaddr: invalid octet count: 1.2.3"},
                      HostCase{"1.2.3.4.5", 0, "valid_hostaddr: invalid octet count: 1.2.3.4.5"},
                      HostCase{"1.2.256.4", 0, "valid_hostaddr: invalid octet value: 1.2.256.4"},
                      HostCase{"1..2.3", 0, "valid_hostaddr: misplaced dot: 1..2.3"},
                      HostCase{"1.2.3.", 0, "valid_hostaddr: misplaced dot: 1.2.3."},
                      HostCase{"1.2.3.x", 0, "valid_hostaddr: invalid character 120(decimal): 1.2.3.x"}));

TEST(HostLiterals, BracketsAroundAnAddress) {
    EXPECT_EQ(valid_hostliteral("[198.18.1.25]", 0), 1);
    EXPECT_EQ(valid_hostliteral("198.18.1.25", 0), 0);
    EXPECT_EQ(valid_hostliteral("[198.18.1.25", 0), 0);
    EXPECT_EQ(valid_hostliteral("[198.18.1.25]x", 0), 0);
    EXPECT_EQ(valid_hostliteral("[0.1.2.3]", 0), 0);
}

}  // namespace
}  // namespace tarnwick
