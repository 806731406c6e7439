#include "scan/spamd_client.hpp"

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
#include "platform/unique_fd.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

constexpr int milliseconds_per_second = 1000;
constexpr std::size_t file_block = 16384;

// Waits until the socket has a byte, at most the per-byte limit.
bool wait_for_byte(int socket) {
    pollfd entry{socket, POLLIN, 0};
    int ready;
    do ready = poll(&entry, 1, timeouts::spamd_reply_byte_seconds * milliseconds_per_second);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// One byte of the answer, waited for at most the per-byte limit; -1 when none
// comes. A byte read ahead and given back is handed out first.
int next_byte(int socket, int& given_back) {
    if (given_back >= 0) return std::exchange(given_back, -1);
    unsigned char byte;
    if (!wait_for_byte(socket) || recv(socket, &byte, 1, 0) != 1) return -1;
    return byte;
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
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        debug_log1("check_spam: open socket fails\n");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        debug_log1("check_spam: connect spamd fails\n");
        close(socket_fd);
        return -1;
    }
    return socket_fd;
}

int spamd_open() { return spamd_open_at(paths::spamd_socket); }

ssize_t secure_write(int fd, const void* data, long length) {
    if (length == 0) return 0;
    if (length < 0) return -1;
    const auto* bytes = static_cast<const char*>(data);
    long written = 0;
    while (written < length) {
        const ssize_t now = send(fd, bytes + written, static_cast<std::size_t>(length - written), MSG_NOSIGNAL);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) return -1;
        written += now;
    }
    return written;
}

std::string spamd_received_line(const SessionPolicy& record, std::time_t clock) {
    char date[32] = "";
    tm local{};
    if (localtime_r(&clock, &local)) asctime_r(&local, date);  // 24 characters and a line feed
    char line[limits::spamd_header_line];
    std::snprintf(line, sizeof line, "Received: from %s (%s [%s])\n\tby localhost (Tarnwick) with ESMTP\tid %s; %s +0000 (/etc/localtime)\n",
                  record.helo_name.c_str(), "unknow", record.client_ip.c_str(), record.store_name.c_str(), date);
    return line;
}

std::string spamd_from_line(const SessionPolicy& record) {
    char line[limits::spamd_header_line];
    std::snprintf(line, sizeof line, "X-AntiSpam-From: %s\n", record.mail_from ? record.mail_from->c_str() : "");
    return line;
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

int spamd_request(int socket, const SessionPolicy& record, std::time_t clock) {
    const std::string received = spamd_received_line(record, clock);
    const std::string from = spamd_from_line(record);
    const std::string to = spamd_to_line(record);
    const unsigned long length = static_cast<unsigned long>(file_size(record.spool_path)) + received.size() + from.size() + to.size();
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
    return send_spool(socket, record.spool_path);
}

int read_spamd_reply(int socket, char* buffer, std::size_t size) {
    std::size_t stored = 0;
    bool received = false;
    int given_back = -1;
    const auto store = [&](int byte) {
        if (stored + 1 < size) buffer[stored++] = static_cast<char>(byte);
    };
    while (stored + 1 < size) {
        const int byte = next_byte(socket, given_back);
        if (byte < 0) break;
        received = true;
        if (byte == '\r') {
            const int after = next_byte(socket, given_back);
            if (after != '\n') {  // a CR before anything else stays
                store('\r');
                given_back = after;
                continue;
            }
            const bool joined = stored + 1 < size;
            store(' ');  // the lines of the header block are joined by blanks
            const int third = next_byte(socket, given_back);
            if (third == '\r') {
                const int fourth = next_byte(socket, given_back);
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
    return received ? static_cast<int>(stored) : -1;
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
    if (length >= 0) {
        rules.assign(work, static_cast<std::size_t>(length));
        debug_log2("check_spam rule: %s", work);
    }
    return 0;
}

}  // namespace tarnwick
