#include "net/server_reply.hpp"

#include "common/limits.hpp"
#include "net/line_io.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

bool ReplyCap::admits(std::size_t bytes) {
    ++lines_;
    bytes_ += bytes;
    if (lines_ <= limits::max_reply_lines && bytes_ <= limits::max_reply_bytes) return true;
    if (!exceeded_)
        debug_log2("reply of more than %zu lines or %zu bytes: the link is dropped", limits::max_reply_lines,
                   limits::max_reply_bytes);
    exceeded_ = true;
    return false;
}

std::size_t ReplyCap::bytes_left() const { return bytes_ < limits::max_reply_bytes ? limits::max_reply_bytes - bytes_ : 0; }

int next_reply_line(int fd, char* buffer, std::size_t size, ReplyCap& cap) {
    const LineRead line = read_whole_line(fd, buffer, size, cap.bytes_left());
    if (line.stored < 0 && !line.too_long) return -1;
    if (!cap.admits(line.bytes)) {
        // A broken server's link is of no further use: the rest of its reply
        // (a line may be left half read) is never taken for the next one.
        end_input(fd);
        return -1;
    }
    return line.stored;
}

int read_whole_reply(int fd, char* buffer, std::size_t size, std::string* lines) {
    ReplyCap cap;
    for (;;) {
        const int length = next_reply_line(fd, buffer, size, cap);
        if (length < 0) return -1;
        const std::string_view line(buffer, static_cast<std::size_t>(length));
        if (lines) lines->append(line).append("\r\n");
        if (is_final_reply_line(line)) return length;
    }
}

int skip_whole_reply(int fd) {
    char line[limits::short_reply_buffer];
    return read_whole_reply(fd, line, sizeof line) < 0 ? -1 : 0;
}

}  // namespace tarnwick
