/*
 * Reads and writes protocol lines on a socket. read_line takes one byte at a time, so nothing
 * beyond the current line is consumed and no buffer has to be shared between calls. In the other
 * direction send_line formats the text, send_line_raw joins it with its line end and send_all
 * repeats send until every byte is out or an error stops it.
 */
#include "session/line_io.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "daemon/runtime/trace_log.hpp"

namespace tarnwick {

namespace {

// One byte, retried when a signal interrupts the call.
ssize_t receive_byte(int fd, char& byte, int flags) {
    ssize_t result;
    do result = recv(fd, &byte, 1, flags);
    while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

int read_line(int fd, char* buffer, std::size_t size) {
    // A line that reaches keep bytes without a line end is returned as it is, and the next call
    // reads on in the same line.
    const std::size_t keep = size > limits::line_reserve ? size - limits::line_reserve : size - 1;
    std::size_t stored = 0;
    bool received = false;
    // A closed connection makes recv return 0 without setting errno, so clearing it here lets
    // read_failure_reason tell a close from an error.
    errno = 0;
    // Set once, so the time covers the whole line and not each byte. A process has a single alarm
    // timer: this call replaces a pending alarm, and alarm(0) leaves none.
    alarm(timeouts::line_read_seconds);
    while (stored < keep) {
        char byte;
        if (receive_byte(fd, byte, 0) != 1) break;
        received = true;
        buffer[stored++] = byte;
        if (byte == '\n') break;
        if (byte != '\r') continue;
        char next;
        // The next byte is only peeked at, because after a bare CR it belongs to the content and
        // the loop must still read it. "a\r\n" gives "a", while "a\rb\n" is stored whole, its LF
        // included.
        if (receive_byte(fd, next, MSG_PEEK) != 1) {
            debug_log1("read_line -- \\r");
            alarm(0);
            return -1;
        }
        if (next == '\n') {
            receive_byte(fd, next, 0);
            --stored;  // CR LF ends the line and leaves it
            break;
        }
    }
    alarm(0);
    buffer[stored] = '\0';
    // An empty line returns 0; -1 means that no byte arrived at all, or that the read after a CR
    // failed.
    return received ? static_cast<int>(stored) : -1;
}

void send_promptly(int socket) {
    const int on = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool is_safe_command_text(std::string_view text) {
    // The length is given because the set contains a NUL, at which a plain literal would end.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const char* read_failure_reason() { return errno != 0 ? std::strerror(errno) : "connection closed"; }

int send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which by default ends the process.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return -1;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return 0;
}

int send_line_raw(int fd, std::string_view text, std::string_view suffix) {
    char buffer[limits::line_buffer];
    int result;
    // Text and line end are joined first so that they go out in one send; with TCP_NODELAY two
    // sends could leave as two packets.
    if (text.size() + suffix.size() <= sizeof buffer) {
        std::memcpy(buffer, text.data(), text.size());
        std::memcpy(buffer + text.size(), suffix.data(), suffix.size());
        result = send_all(fd, std::string_view(buffer, text.size() + suffix.size()));
    } else {
        std::string whole;
        whole.reserve(text.size() + suffix.size());
        whole.append(text).append(suffix);
        result = send_all(fd, whole);
    }
    if (result != 0) debug_log1("send_line_raw 1");
    return result;
}

int send_line(int fd, const char* format, ...) {
    char text[limits::line_buffer];
    va_list args;
    va_start(args, format);
    // Text that does not fit is cut to one byte less than the buffer. The line end is added
    // afterwards, so even a cut line is terminated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return send_line_raw(fd, text, "\r\n");
}

}  // namespace tarnwick
