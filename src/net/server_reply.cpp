#include "net/server_reply.hpp"

#include "common/limits.hpp"
#include "net/line_io.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

bool ReplyCap::admits(std::size_t length) {
    ++lines_;
    bytes_ += length + 2;
    if (lines_ <= limits::max_reply_lines && bytes_ <= limits::max_reply_bytes) return true;
    debug_log2("reply of more than %zu lines or %zu bytes: the link is dropped", limits::max_reply_lines,
               limits::max_reply_bytes);
    return false;
}

int read_whole_reply(int fd, char* buffer, std::size_t size, std::string* lines) {
    ReplyCap cap;
    for (;;) {
        const int length = read_line(fd, buffer, size);
        if (length < 0 || !cap.admits(static_cast<std::size_t>(length))) return -1;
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
