#include "scan/spamd_client.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/timeouts.hpp"
#include "net/line_io.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"
#include "support/valid_host.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

constexpr int milliseconds_per_second = 1000;
constexpr std::size_t file_block = 16384;

// Waits until the socket has a byte, at most the per-byte limit and never
// past the step's time.
bool wait_for_byte(int socket) {
    pollfd entry{socket, POLLIN, 0};
    int ready;
    do ready = poll(&entry, 1, platform::bounded_wait_ms(timeouts::spamd_reply_byte_seconds * milliseconds_per_second));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// An IPv6 address literal: "[IPv6:" and an IPv6 address in brackets.
bool is_ipv6_literal(const std::string& name) {
    constexpr std::string_view tag = "[IPv6:";
    if (name.size() <= tag.size() + 1 || name.compare(0, tag.size(), tag) != 0 || name.back() != ']') return false;
    in6_addr address{};
    return inet_pton(AF_INET6, name.substr(tag.size(), name.size() - tag.size() - 1).c_str(), &address) == 1;
}

// Characters a host name may hold.
bool is_host_name_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// "NAME: value" and a line feed within a line buffer: a long value is
// shortened, never the line end, so the next header stays a line of its own.
std::string header_line(std::string_view name, std::string_view value, std::size_t capacity) {
    std::string line(name);
    line.append(": ");
    const std::size_t room = capacity - 1 - line.size() - 1;
    line.append(value.substr(0, room)).push_back('\n');
    return line;
}

// One byte of the answer, waited for at most the per-byte limit; -1 when none
// comes: stalled tells a wait that ended without data (or an error) from the
// end of the connection. A byte read ahead and given back is handed out first.
int next_byte(int socket, int& given_back, bool& stalled) {
    if (given_back >= 0) return std::exchange(given_back, -1);
    unsigned char byte;
    if (!wait_for_byte(socket)) {
        stalled = true;
        return -1;
    }
    ssize_t got;
    do got = recv(socket, &byte, 1, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) stalled = true;
    return got == 1 ? byte : -1;
}

long file_size(const std::string& path) {
    struct stat status{};
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : 0;
}

int send_text(int socket, const std::string& text) {
    return secure_write(socket, text.data(), static_cast<long>(text.size())) < 0 ? -1 : 0;
}

// The spool file as it is: its bytes are the mail the announced length counts.
int send_spool(int socket, const std::string& path) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        debug_log1("check_spam: open mail fails\n");
        return -1;
    }
    debug_log2("write data\n");
    char block[file_block];
    ssize_t got;
    while ((got = read(file.get(), block, sizeof block)) > 0) {
        if (secure_write(socket, block, got) < 0) {
            debug_log1("check_spam: secure_write fails\n");
            return -1;
        }
    }
    return 0;
}

}  // namespace

int spamd_open_at(const char* path) {
    UniqueFd spamd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!spamd) {
        debug_log1("check_spam: open socket fails\n");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    // A spamd that stops accepting keeps a connection waiting in its queue:
    // the wait is bounded by the send time-out, which a local connect obeys.
    const platform::StepDeadline connect_time(timeouts::spamd_connect_seconds);
    const int wait = platform::deadline_remaining_ms();
    timeval limit{wait / milliseconds_per_second, (wait % milliseconds_per_second) * milliseconds_per_second};
    (void)setsockopt(spamd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (wait == 0 || connect(spamd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        debug_log1("check_spam: connect spamd fails\n");
        return -1;
    }
    const timeval no_limit{};
    (void)setsockopt(spamd.get(), SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof no_limit);
    return spamd.release();
}

int spamd_open() { return spamd_open_at(paths::spamd_socket); }

ssize_t secure_write(int fd, const void* data, long length) {
    if (length == 0) return 0;
    if (length < 0) return -1;
    // A spamd that stops reading cannot hold the write past the step's time.
    if (send_all(fd, std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length))) != 0) return -1;
    return length;
}

std::string received_helo_name(const std::string& helo_name) {
    if (valid_hostname(helo_name.c_str(), 0) || valid_hostliteral(helo_name.c_str(), 0) || is_ipv6_literal(helo_name))
        return helo_name;
    std::string kept;
    for (const char c : helo_name)
        if (is_host_name_character(c)) kept.push_back(c);
    return kept;
}

std::string received_client_name(const std::string& client_name) {
    if (!client_name.empty() && valid_hostname(client_name.c_str(), 0) && !valid_hostaddr(client_name.c_str(), 0))
        return client_name;
    return std::string(no_reverse_name);
}

std::string spamd_received_line(const SessionPolicy& record, std::time_t clock) {
    char date[32] = "";
    tm local{};
    if (localtime_r(&clock, &local)) asctime_r(&local, date);  // 24 characters and a line feed
    char line[limits::spamd_header_line];
    std::snprintf(line, sizeof line, "Received: from %s (%s [%s])\n\tby localhost (Tarnwick) with ESMTP\tid %s; %s +0000 (/etc/localtime)\n",
                  received_helo_name(record.helo_name).c_str(), received_client_name(record.client_name).c_str(),
                  record.client_ip.c_str(), record.store_name.c_str(), date);
    return line;
}

std::string spamd_from_line(const SessionPolicy& record) {
    return header_line("X-AntiSpam-From", record.mail_from.value_or(""), limits::spamd_header_line);
}

std::string spamd_to_line(const SessionPolicy& record) {
    std::string line = "X-AntiSpam-To: " + (record.recipients.empty() ? std::string() : record.recipients.front());
    for (std::size_t i = 1; i < record.recipients.size(); ++i) {
        if (line.size() + 1 + record.recipients[i].size() > limits::spamd_to_line_keep) break;
        line += " " + record.recipients[i];
    }
    if (line.size() > limits::spamd_to_line_keep) line.resize(limits::spamd_to_line_keep);
    return line + "\n";
}

std::string spamd_block_list_line(const SessionPolicy& record) {
    if (record.block_listings.empty()) return {};
    std::string line = "X-Tarnwick-DNSBL:";
    std::size_t line_start = 0;
    long sum = 0;
    // Folded before an item that would take the line past the usual 78
    // characters, so that no line of the field nears the 998 a line may hold.
    const auto add = [&](const std::string& item) {
        if (line.size() - line_start + 1 + item.size() > limits::folded_header_line) {
            line += "\n";
            line_start = line.size();
        }
        line += (line.size() == line_start ? "\t" : " ") + item;
    };
    for (const BlockListing& listing : record.block_listings) {
        add(listing.zone + " (" + std::to_string(listing.weight) + "),");
        sum += listing.weight;
    }
    add("sum " + std::to_string(sum));
    return line + "\n";
}

int spamd_request(int socket, const SessionPolicy& record, std::time_t clock) {
    const std::string received = spamd_received_line(record, clock);
    const std::string from = spamd_from_line(record);
    const std::string to = spamd_to_line(record);
    const std::string block_lists = spamd_block_list_line(record);
    const std::string& mail = record.scanned_file();
    const unsigned long length = static_cast<unsigned long>(file_size(mail)) + received.size() + from.size() +
                                 to.size() + block_lists.size();
    debug_log2("check_spam: size = %lu\n", length);
    char header[limits::spamd_work_buffer];
    std::snprintf(header, sizeof header, "SYMBOLS SPAMC/1.3\r\nUser: root\r\nContent-length: %lu\r\n\r\n", length);
    debug_log2("write header\n");
    if (send_text(socket, header) != 0) {
        debug_log1("check_spam: secure_write fails\n");
        return -1;
    }
    debug_log2("write receivebuf\n");
    if (send_text(socket, received) != 0) return -1;
    debug_log2("write frombuf\n");
    if (send_text(socket, from) != 0) return -1;
    debug_log2("write tobuf\n");
    if (send_text(socket, to) != 0) return -1;
    if (!block_lists.empty() && send_text(socket, block_lists) != 0) return -1;
    return send_spool(socket, mail);
}

int read_spamd_reply(int socket, char* buffer, std::size_t size) {
    std::size_t stored = 0;
    bool received = false;
    int given_back = -1;
    bool stalled = false;
    const auto next = [&] { return next_byte(socket, given_back, stalled); };
    const auto store = [&](int byte) {
        if (stored + 1 < size) buffer[stored++] = static_cast<char>(byte);
    };
    while (!stalled && stored + 1 < size) {
        const int byte = next();
        if (byte < 0) break;
        received = true;
        if (byte == '\r') {
            const int after = next();
            if (after != '\n') {  // a CR before anything else stays
                store('\r');
                given_back = after;
                continue;
            }
            const bool joined = stored + 1 < size;
            store(' ');  // the lines of the header block are joined by blanks
            const int third = next();
            if (third == '\r') {
                const int fourth = next();
                if (fourth == '\n') {  // the empty line ends the header block
                    if (joined) --stored;
                    break;
                }
                store('\r');
                given_back = fourth;
                continue;
            }
            given_back = third;
            continue;
        }
        store(byte);
        if (byte == '\n') break;
    }
    buffer[stored] = '\0';
    // A wait that ended without data fails the answer, whatever came before it.
    return received && !stalled ? static_cast<int>(stored) : -1;
}

bool parse_spamd_header(const char* header, std::string& status, std::string& score_text) {
    char status_word[limits::spamd_status_word] = "", score[limits::score_text] = "";
    const int words = std::sscanf(header, "%*s %*s %127s %*s %*s %*s %*s %*s %19s", status_word, score);
    status = status_word;
    score_text = score;
    return words == 2 || status == "EX_OK";
}

int spamd_result(int socket, std::string& score_text, std::string& rules) {
    char work[limits::spamd_work_buffer];
    if (read_spamd_reply(socket, work, sizeof work) < 0) {
        debug_log1("check_spam: get spamd return fails\n");
        return -1;
    }
    std::string status;
    if (!parse_spamd_header(work, status, score_text)) return -1;
    debug_log3("check_spam: score %s\n", score_text.c_str());
    const int length = read_line(socket, work, sizeof work);
    rules.clear();
    // No rule list is an empty one; a rule list that stalls fails the answer.
    if (length < 0 && errno == ETIMEDOUT) {
        debug_log1("check_spam: get spamd return fails\n");
        return -1;
    }
    if (length >= 0) {
        rules.assign(work, static_cast<std::size_t>(length));
        debug_log2("check_spam rule: %s", work);
    }
    return 0;
}

}  // namespace tarnwick
