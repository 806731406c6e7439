#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// A reply is its lines up to the first final one (at most three characters,
// or a fourth character that is not a hyphen). Reading a reply whole keeps
// every later reply in step with the command it answers.

// A reply is read line by line, each line whole however long it is: a line
// longer than the buffer keeps its first part (what a caller relays) and the
// rest is read and dropped, so the line is final or not by its own first
// four characters and the next reply starts where the server's does.

// What one reply has brought so far, counted as the server sent it: its
// lines and their bytes, line ends included. A reply past either cap is a
// broken server's: reading it ends that link, so a server that sends
// continuation lines, or one line, for ever never fills the session's memory
// nor holds it.
class ReplyCap {
public:
    // Counts one line of bytes as received; false once the reply is too long.
    bool admits(std::size_t bytes);
    // The bytes a further line may still take.
    std::size_t bytes_left() const;
    // Whether a line went past a cap.
    bool exceeded() const { return exceeded_; }

private:
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
    bool exceeded_ = false;
};

// Reads one line of a reply whole into buffer (its first part when it is
// longer) and counts it; the characters stored, or -1 when no line could be
// read or the reply went past its cap (the link is then shut: nothing more is
// read from it or sent to it).
int next_reply_line(int fd, char* buffer, std::size_t size, ReplyCap& cap);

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
