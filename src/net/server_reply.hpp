#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// A reply is its lines up to the first final one (at most three characters,
// or a fourth character that is not a hyphen). Reading a reply whole keeps
// every later reply in step with the command it answers.

// What one reply has brought so far. A reply past either cap (lines or
// bytes) is a broken server's: reading it ends that link, so a server that
// sends continuation lines for ever never fills the session's memory.
class ReplyCap {
public:
    // Counts one line of length characters; false once the reply is too long.
    bool admits(std::size_t length);

private:
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
};

// Reads one whole reply. The final line is left in buffer; each line with
// CR LF is appended to lines when given. The final line's length, or -1 when
// reading failed before it.
int read_whole_reply(int fd, char* buffer, std::size_t size, std::string* lines = nullptr);

// Reads one whole reply and drops it; 0 or -1.
int skip_whole_reply(int fd);

// The reply code a whole reply stands for: its final line.
inline std::string_view final_line_of(const char* buffer, int length) {
    return length < 0 ? std::string_view() : std::string_view(buffer, static_cast<std::size_t>(length));
}

}  // namespace tarnwick
