/*
 * Reports a message's three checksums to a server in a single UDP datagram and, for high levels,
 * waits for its verdict. The server's address comes from the first line of a status file, which
 * can also switch the query off. The datagram is filled with random bytes, overlaid with the
 * fields, scrambled and then given its check byte, in that order. Failures end as 0, the same
 * result as a verdict other than 1.
 */
#include "checksum/checksum_query.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "checksum/checksum_driver.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unique_file.hpp"

namespace tarnwick {

namespace {

namespace qf = query_format;

constexpr int status_line = 256;
constexpr int address_text = 20;
constexpr int milliseconds_per_second = 1000;

// An all-zero checksum is not sent: its length byte stays 0, so the caller must clear that byte
// first, and the text area keeps its random filler.
void put_text(unsigned char* datagram, int length_offset, const char* text) {
    if (std::strncmp(text, checksum_io::no_checksum, qf::text) == 0) return;
    datagram[length_offset] = static_cast<unsigned char>(qf::text);
    std::memcpy(datagram + length_offset + 1, text, qf::text);
}

// The server's address from the status file; false when the query is off.
bool read_status(const char* status_file, char (&address)[address_text]) {
    const UniqueFile file(std::fopen(status_file, "re"));
    char line[status_line] = {};
    if (!file || !std::fgets(line, sizeof line, file.get())) return false;
    char word[status_line] = {};
    int status = 0;
    // A line with an address but no number leaves status at 0, which counts as on; only a negative
    // number turns the query off.
    if (std::sscanf(line, "%255s %d", word, &status) < 1) return false;
    if (std::strlen(word) >= address_text) return false;  // outside the format
    std::memcpy(address, word, std::strlen(word) + 1);
    return status >= 0;
}

bool wait_readable(int fd) {
    pollfd watch{fd, POLLIN, 0};
    int ready;
    // A signal restarts the wait with the full 3000 ms.
    do ready = poll(&watch, 1, qf::answer_wait_seconds * milliseconds_per_second);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

bool check_bit_test(unsigned char byte) { return __builtin_parity(byte) != 0; }

unsigned char check_count(const unsigned char* datagram, int length) {
    unsigned count = 0;
    for (int i = 0; i < length; ++i) count += check_bit_test(datagram[i]) ? 1u : 0u;
    return static_cast<unsigned char>(count);
}

int build_query(unsigned char* datagram, const unsigned char hw_addr[6], const char* body, const char* fuzzy1,
                const char* fuzzy2, int level) {
    std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(getpid()));
    // With glibc's 31-bit rand, the shift by 23 leaves the top eight bits, 0 to 255. Bytes 0 to 3
    // stay as drawn and become the key.
    for (int i = 0; i < qf::datagram; ++i) datagram[i] = static_cast<unsigned char>(std::rand() >> 23);
    std::memcpy(datagram + qf::hw_addr, hw_addr, 6);
    const auto unsigned_level = static_cast<std::uint32_t>(level);
    // Low byte first: level 99999 is 0x1869F and is stored as 9F 86 01 00.
    for (int i = 0; i < 4; ++i) datagram[qf::level + i] = static_cast<unsigned char>(unsigned_level >> (8 * i));
    datagram[qf::body_length] = datagram[qf::fuzzy1_length] = datagram[qf::fuzzy2_length] = 0;
    put_text(datagram, qf::body_length, body);
    put_text(datagram, qf::fuzzy1_length, fuzzy1);
    put_text(datagram, qf::fuzzy2_length, fuzzy2);
    // Starting at 4 keeps the key bytes unchanged while they are being added. The length at offset
    // 50, for example, gets key byte 2 added, modulo 256.
    for (int k = qf::scrambled_first; k <= qf::scrambled_last; ++k)
        datagram[k] = static_cast<unsigned char>(datagram[k] + datagram[k % qf::key_size]);
    // Cleared so that the count, taken over the scrambled bytes, does not include the check byte
    // itself.
    datagram[qf::check_byte] = 0;
    datagram[qf::check_byte] = check_count(datagram, qf::datagram);
    return 0;
}

int query_clearinghouse_with(const char* status_file, std::uint16_t port, const unsigned char hw_addr[6],
                             const char* body, const char* fuzzy1, const char* fuzzy2, int level, bool* unanswered) {
    char address[address_text] = {};
    if (!read_status(status_file, address)) return 0;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = inet_addr(address);
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return 0;
    unsigned char datagram[qf::datagram];
    if (build_query(datagram, hw_addr, body, fuzzy1, fuzzy2, level) != 0) return 0;
    (void)sendto(sock.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (level < qf::waiting_level) return 0;
    // The flag is only ever set here, never cleared, so the caller initialises it.
    const auto no_answer = [unanswered] {
        if (unanswered) *unanswered = true;
        return 0;
    };
    if (!wait_readable(sock.get())) return no_answer();
    // One byte more than recvfrom may fill, for the closing zero.
    char reply[qf::answer + 1] = {};
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    const ssize_t got = recvfrom(sock.get(), reply, qf::answer, 0, reinterpret_cast<sockaddr*>(&source), &source_length);
    if (got < 0 || source.sin_addr.s_addr != server.sin_addr.s_addr) return no_answer();
    reply[got] = '\0';
    char* end = nullptr;
    const long verdict = std::strtol(reply, &end, 10);
    // The leading number decides: "1 ok" gives 1, "10" gives 0, and so does text without a number,
    // which still counts as answered.
    return (end != reply && verdict == 1) ? 1 : 0;
}

int query_clearinghouse(const unsigned char hw_addr[6], const char* body, const char* fuzzy1, const char* fuzzy2,
                        int level, bool* unanswered) {
    return query_clearinghouse_with(qf::status_file, qf::port, hw_addr, body, fuzzy1, fuzzy2, level, unanswered);
}

}  // namespace tarnwick
