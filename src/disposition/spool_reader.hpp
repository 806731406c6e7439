#pragma once
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

// Reads a spool file line by line, each without its line feed and with every
// byte it holds (a NUL byte of the client's is content too); a line longer
// than a line buffer comes in pieces of at most 4095 bytes. Closed on every path.
class SpoolReader {
public:
    explicit SpoolReader(const std::string& path);
    explicit operator bool() const { return static_cast<bool>(fd_); }
    // The next line, valid until the next call; false at the end of the file
    // or when reading failed.
    bool next(std::string_view& line);
    // Whether reading stopped on an error instead of at the end of the file:
    // then the mail was not read whole and must not be sent as if it were.
    bool failed() const { return failed_; }

private:
    bool refill();

    UniqueFd fd_;
    char block_[limits::spool_block];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool failed_ = false;
    char piece_[limits::line_buffer];
};

}  // namespace tarnwick
