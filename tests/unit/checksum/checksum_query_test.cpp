/*
 * Sends checksum queries over real UDP sockets on loopback and checks the datagram that arrives as
 * well as the verdict that comes back. A test in the Query fixture first holds the port lock, then
 * starts a TestClearinghouse, whose own thread receives on the fixed port, and calls ask() with a
 * status file that names the server. The server thread leaves the descrambled datagram and a count
 * for the test to read. The check byte test builds its datagram in memory and needs no server.
 */
#include "checksum/checksum_query.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "../fixtures/temp_dir.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <sys/un.h>

namespace tarnwick {
namespace {

// A small clearinghouse of our own on loopback: it checks the check byte,
// descrambles the datagram and answers per body checksum.
class TestClearinghouse {
public:
    // Answers leave through a second socket bound to reply_from, so a test can have them come from
    // an address other than the one it queried.
    explicit TestClearinghouse(std::string answer, const char* reply_from = "127.0.0.1") : answer_(std::move(answer)) {
        sock_.reset(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in where = address("127.0.0.1", query_format::port);
        const int on = 1;
        setsockopt(sock_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bound_ = bind(sock_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        reply_.reset(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in from = address(reply_from, 0);
        bind(reply_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses the sockets and the answer, so it is joined before they go away. It looks at
    // stop_ between polls of at most 50 ms, which bounds the wait.
    ~TestClearinghouse() {
        stop_ = true;
        thread_.join();
    }
    bool bound() const { return bound_; }
    int datagrams() const { return datagrams_; }
    // The last datagram, descrambled.
    unsigned char plain[query_format::datagram] = {};
    // Written by the server thread, like plain, and not atomic. Both are set before the atomic
    // datagrams_ is raised, so a test reads them after it has seen the count.
    bool check_byte_ok = false;

private:
    static sockaddr_in address(const char* ip, std::uint16_t port) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = inet_addr(ip);
        return where;
    }
    void serve() {
        while (!stop_) {
            pollfd watch{sock_.get(), POLLIN, 0};
            if (poll(&watch, 1, 50) <= 0) continue;
            unsigned char datagram[query_format::datagram];
            sockaddr_in client{};
            socklen_t length = sizeof client;
            if (recvfrom(sock_.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&client), &length) !=
                query_format::datagram)
                continue;
            unsigned char copy[query_format::datagram];
            std::memcpy(copy, datagram, sizeof copy);
            // The check byte is counted over the scrambled bytes with its own place at zero, so it
            // is cleared in a copy before the descrambling.
            copy[query_format::check_byte] = 0;
            check_byte_ok = check_count(copy, query_format::datagram) == datagram[query_format::check_byte];
            std::memcpy(plain, datagram, sizeof plain);
            // Undoes the scrambling by subtracting, modulo 256, the byte at k % key_size from the
            // start of the datagram: 0x05 under key byte 0xF0 gives 0x15.
            for (int k = query_format::scrambled_first; k <= query_format::scrambled_last; ++k)
                plain[k] = static_cast<unsigned char>(datagram[k] - datagram[k % query_format::key_size]);
            ++datagrams_;
            sendto(reply_.get(), answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
        }
    }
    std::string answer_;
    UniqueFd sock_, reply_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    std::thread thread_;
};

const unsigned char hw[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const std::string body(32, 'a'), fuzzy1 = "0123456789abcdef0123456789abcdef";
const std::string none = "00000000000000000000000000000000";

// The clearinghouse port is fixed, and tests run in parallel processes: a
// test that serves it holds this lock (an abstract socket name, which leaves
// nothing behind) so that no other test's datagrams reach its server.
class PortLock {
public:
    PortLock() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        constexpr char lock_name[] = "tarnwick-test-clearinghouse-port";
        std::memcpy(name.sun_path + 1, lock_name, sizeof lock_name - 1);
        // Each byte within the length belongs to an abstract name, so the length stops right after
        // the text: 2 + 1 + 32 = 35 on Linux.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof lock_name - 1);
        while (bind(fd_.get(), reinterpret_cast<sockaddr*>(&name), length) != 0) usleep(10000);
    }

private:
    UniqueFd fd_;
};

class Query : public testing::TempDirTest {
protected:
    // A fixture member, so the lock is taken before the test body starts and outlives the server
    // declared inside it.
    PortLock port_lock;
    std::string status(const std::string& line) { return write("clearinghouse.info", line); }
    int ask(const std::string& status_file, int level, const std::string& fuzzy2 = none) {
        return query_clearinghouse_with(status_file.c_str(), query_format::port, hw, body.c_str(), fuzzy1.c_str(),
                                        fuzzy2.c_str(), level);
    }
};

// The number is read whole and must be exactly 1: 10 and 2 give 0, and so does text without a
// number.
TEST_F(Query, VerdictIsTheAnswersLeadingNumber) {
    for (const auto& [answer, verdict] : std::vector<std::pair<std::string, int>>{
             {"1\n", 1}, {" +1 bulk", 1}, {"0", 0}, {"2", 0}, {"10", 0}, {"bulk", 0}}) {
        TestClearinghouse server(answer);
        ASSERT_TRUE(server.bound());
        EXPECT_EQ(ask(status("127.0.0.1 5\n"), 99999), verdict) << answer;
    }
}

TEST_F(Query, DatagramCarriesTheFieldsScrambledWithACheckByte) {
    TestClearinghouse server("0");
    ask(status("127.0.0.1\n"), 99999);  // an address alone makes a query
    ASSERT_EQ(server.datagrams(), 1);
    EXPECT_TRUE(server.check_byte_ok);
    EXPECT_EQ(std::memcmp(server.plain + query_format::hw_addr, hw, 6), 0);
    // Bytes 12 to 15 hold the level, low byte first: 99999 is 0x0001869F, so they read 9F 86 01
    // 00.
    EXPECT_EQ(server.plain[12] | server.plain[13] << 8 | server.plain[14] << 16 | server.plain[15] << 24, 99999);
    EXPECT_EQ(server.plain[query_format::body_length], 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(server.plain) + 17, 32), body);
    EXPECT_EQ(server.plain[query_format::fuzzy1_length], 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(server.plain) + 51, 32), fuzzy1);
    EXPECT_EQ(server.plain[query_format::fuzzy2_length], 0);  // the 32 zeros are not sent
}

TEST_F(Query, LowerLevelsDoNotWaitAndANegativeStatusSendsNothing) {
    TestClearinghouse server("1");
    EXPECT_EQ(ask(status("127.0.0.1 0\n"), 99998), 0);
    // Below level 99999 the query may return before the server thread has read the datagram, so
    // the count is taken after a pause.
    usleep(200000);
    EXPECT_EQ(server.datagrams(), 1);
    EXPECT_EQ(ask(status("127.0.0.1 -1\n"), 99999), 0);
    EXPECT_EQ(ask((dir / "missing").string(), 99999), 0);
    EXPECT_EQ(ask(status("\n"), 99999), 0);
    usleep(200000);
    EXPECT_EQ(server.datagrams(), 1);
}

TEST_F(Query, AnswerFromAnotherAddressDoesNotCount) {
    TestClearinghouse server("1", "127.0.0.2");
    EXPECT_EQ(ask(status("127.0.0.1 1\n"), 99999), 0);
    // The count shows that the query arrived, so the 0 means its answer was turned down.
    EXPECT_EQ(server.datagrams(), 1);
}

TEST(CheckByte, CountsBytesOfOddParity) {
    unsigned char datagram[query_format::datagram];
    build_query(datagram, hw, body.c_str(), fuzzy1.c_str(), none.c_str(), 7);
    unsigned char copy[query_format::datagram];
    std::memcpy(copy, datagram, sizeof copy);
    copy[query_format::check_byte] = 0;
    EXPECT_EQ(datagram[query_format::check_byte], check_count(copy, query_format::datagram));
    EXPECT_TRUE(check_bit_test(0x01));
    EXPECT_FALSE(check_bit_test(0x03));
}

}  // namespace
}  // namespace tarnwick
