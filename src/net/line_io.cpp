#include "net/line_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "trace/trace_log.hpp"
#include "net/tls.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

namespace {

// Bytes received on one descriptor and not yet handed out as lines.
struct InputBuffer {
    char bytes[limits::input_block];
    std::size_t start = 0;
    std::size_t end = 0;
    bool ended = false;  // nothing more is read (end_input)
    bool empty() const { return start == end; }
};

std::vector<std::unique_ptr<InputBuffer>> input_buffers;  // by descriptor

InputBuffer& input_of(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= input_buffers.size()) input_buffers.resize(index + 1);
    if (!input_buffers[index]) input_buffers[index] = std::make_unique<InputBuffer>();
    return *input_buffers[index];
}

// Waits until the descriptor is ready for the events, at most milliseconds
// (-1: without bound); false (errno ETIMEDOUT) when the time passes.
bool ready_within(int fd, short events, int milliseconds) {
    if (milliseconds < 0) return true;
    pollfd watch{fd, events, 0};
    int ready;
    do ready = poll(&watch, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready > 0) return true;
    if (ready == 0) errno = ETIMEDOUT;
    return false;
}

bool ready_in_time(int fd, short events) { return ready_within(fd, events, platform::deadline_remaining_ms()); }

// The time limit of one line. Outside a step it is the process alarm, whose
// expiry ends the session. Inside a step (which has its own end) the same
// limit only ends the read, so that the step can still answer the client.
class LineLimit {
public:
    void start() {
        if (started_) return;
        started_ = true;
        stepped_ = platform::deadline_remaining_ms() >= 0;
        if (stepped_) {
            end_ = platform::Clock::now() + std::chrono::seconds(timeouts::line_read_seconds);
        } else {
            alarm(timeouts::line_read_seconds);
        }
    }
    // Milliseconds a wait may take now (-1: the alarm bounds it).
    int wait_ms() const {
        if (!stepped_) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - platform::Clock::now()).count();
        return platform::bounded_wait_ms(static_cast<int>(std::max<long long>(left, 0)));
    }
    void stop() {
        if (started_ && !stepped_) alarm(0);
    }

private:
    bool started_ = false;
    bool stepped_ = false;
    platform::Clock::time_point end_;
};

// Waits for more bytes when all are used up; false at the end of the stream,
// on an error or when the line's time is up. The line's time limit starts
// with its first wait: a line that is already here cannot time out.
bool refill(int fd, InputBuffer& input, LineLimit& limit) {
    if (input.ended) return false;
    if (!input.empty()) return true;
    limit.start();
    ssize_t received;
    if (tls_active(fd)) {
        received = tls_read(fd, input.bytes, sizeof input.bytes, limit.wait_ms());
    } else {
        if (!ready_within(fd, POLLIN, limit.wait_ms())) return false;
        do received = recv(fd, input.bytes, sizeof input.bytes, 0);
        while (received < 0 && errno == EINTR);
    }
    if (received <= 0) return false;
    input.start = 0;
    input.end = static_cast<std::size_t>(received);
    return true;
}

const bool close_hook_installed = (before_descriptor_close = forget_input, true);

}  // namespace

void forget_input(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (fd >= 0 && index < input_buffers.size()) input_buffers[index].reset();
    tls_forget(fd);
}

void drop_buffered_input(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (fd >= 0 && index < input_buffers.size()) input_buffers[index].reset();
}

void end_input(int fd) {
    if (fd < 0) return;
    InputBuffer& input = input_of(fd);
    input.start = input.end = 0;
    input.ended = true;
    shutdown(fd, SHUT_RDWR);
}

namespace {

constexpr int milliseconds_per_second = 1000;

enum class Carried { yes, read_ended, write_failed };

// One direction's step of a splice: what came in goes out whole, the write
// within the idle time as every wait of the splice.
Carried carry(int from, int to, unsigned long long& count, int idle_seconds) {
    char block[limits::input_block];
    ssize_t got;
    do got = recv(from, block, sizeof block, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return Carried::read_ended;
    count += static_cast<unsigned long long>(got);
    const platform::StepDeadline write_time(idle_seconds);
    return send_all(to, std::string_view(block, static_cast<std::size_t>(got))) == 0 ? Carried::yes
                                                                                      : Carried::write_failed;
}

// How a splice ended when a side's bytes did not go across.
const char* ended_by(Carried carried, bool first_side) {
    if (carried == Carried::read_ended) return first_side ? "the first side ended" : "the second side ended";
    if (platform::deadline_passed()) return "the total time passed";
    return first_side ? "the second side took nothing more" : "the first side took nothing more";
}

}  // namespace

SpliceCounts splice_connections(int first, int second, int idle_seconds, int total_seconds) {
    SpliceCounts counts;
    const platform::StepDeadline whole(total_seconds);
    for (;;) {
        pollfd watch[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        // A wait cut short by the total time ends with it, to the millisecond.
        const int idle_ms = idle_seconds * milliseconds_per_second;
        const int wait_ms = platform::bounded_wait_ms(idle_ms);
        int ready;
        do ready = poll(watch, 2, wait_ms);
        while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            counts.ended_by = wait_ms < idle_ms ? "the total time passed" : "silence on both sides";
            return counts;
        }
        if (ready < 0) {
            counts.ended_by = "poll failed";
            return counts;
        }
        if (watch[0].revents) {
            const Carried carried = carry(first, second, counts.from_first, idle_seconds);
            if (carried != Carried::yes) {
                counts.ended_by = ended_by(carried, true);
                return counts;
            }
        }
        if (watch[1].revents) {
            const Carried carried = carry(second, first, counts.from_second, idle_seconds);
            if (carried != Carried::yes) {
                counts.ended_by = ended_by(carried, false);
                return counts;
            }
        }
        if (platform::deadline_passed()) {
            counts.ended_by = "the total time passed";
            return counts;
        }
    }
}

bool input_pending(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (fd >= 0 && index < input_buffers.size() && input_buffers[index]) {
        if (input_buffers[index]->ended) return false;
        if (!input_buffers[index]->empty()) return true;
    }
    if (tls_pending(fd)) return true;
    char next;
    return recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

namespace {

// One reading of a line: in pieces (at most keep characters, the rest left
// for the next reading) or whole (the rest read and dropped, up to most bytes).
struct LineReading {
    bool whole = false;
    std::size_t most = 0;
};

LineRead read_one_line(int fd, char* buffer, std::size_t size, LineReading reading) {
    const std::size_t keep = size > limits::line_reserve ? size - limits::line_reserve : size - 1;
    InputBuffer& input = input_of(fd);
    LineRead line;
    std::size_t stored = 0;
    bool received = false;
    LineLimit limit;
    errno = 0;
    for (;;) {
        if (!reading.whole && stored >= keep) break;
        if (reading.whole && line.bytes >= reading.most) {
            // A line that has not ended within its bytes is not waited for.
            limit.stop();
            line.bytes = reading.most + 1;
            line.too_long = true;
            return line;
        }
        if (!refill(fd, input, limit)) break;
        const char byte = input.bytes[input.start++];
        received = true;
        ++line.bytes;
        if (byte == '\r') {
            // A CR ends the line only together with the LF right after it.
            if (!refill(fd, input, limit)) {
                debug_log1("read_line -- \\r");
                limit.stop();
                return LineRead{};
            }
            if (input.bytes[input.start] == '\n') {
                ++input.start;
                ++line.bytes;
                break;
            }
        }
        if (stored < keep) buffer[stored++] = byte;
        if (byte == '\n') break;
    }
    limit.stop();
    buffer[stored] = '\0';
    (void)close_hook_installed;
    // A line cut short by the step's time is no line at all.
    if (errno == ETIMEDOUT || !received) return LineRead{};
    line.stored = static_cast<int>(stored);
    return line;
}

}  // namespace

int read_line(int fd, char* buffer, std::size_t size) { return read_one_line(fd, buffer, size, LineReading{}).stored; }

LineRead read_whole_line(int fd, char* buffer, std::size_t size, std::size_t most) {
    return read_one_line(fd, buffer, size, LineReading{true, most});
}

void send_promptly(int socket) {
    const int on = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool is_final_reply_line(std::string_view line) { return line.size() <= 3 || line[3] != '-'; }

bool reply_begins_with(std::string_view line, std::string_view digits) {
    return line.size() > 3 && digits.find(line.front()) != std::string_view::npos;
}

bool is_safe_command_text(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_safe_path_text(std::string_view address) {
    return is_safe_command_text(address) && address.find_first_of("<>") == std::string_view::npos;
}

const char* read_failure_reason() { return errno != 0 ? std::strerror(errno) : "connection closed"; }

namespace {

int send_within_step(int fd, std::string_view bytes) {
    if (tls_active(fd)) return tls_write_all(fd, bytes);
    while (!bytes.empty()) {
        if (!ready_in_time(fd, POLLOUT)) return -1;
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return -1;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return 0;
}

}  // namespace

int send_all(int fd, std::string_view bytes) {
    if (platform::deadline_remaining_ms() >= 0) return send_within_step(fd, bytes);
    // Outside a step a write waits no longer than a line read does: a peer
    // that never reads ends the session as a silent one does.
    int result;
    {
        const platform::StepDeadline write_time(static_cast<int>(timeouts::line_read_seconds));
        result = send_within_step(fd, bytes);
    }
    if (result != 0 && errno == ETIMEDOUT) {
        debug_log1("write to a peer that reads nothing: time out");
        raise(SIGALRM);
    }
    return result;
}

int send_line_raw(int fd, std::string_view text, std::string_view suffix) {
    char buffer[limits::line_buffer];
    int result;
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
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return send_line_raw(fd, text, "\r\n");
}

}  // namespace tarnwick
