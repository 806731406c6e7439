/*
 * Splits a file into lines through two buffers: refill() loads block_ from the descriptor, and
 * next() copies from there into piece_ up to a line feed, so a line may span several reads.
 */
#include "disposition/spool_reader.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {

namespace {
constexpr std::size_t longest_piece = limits::line_buffer - 1;
}

SpoolReader::SpoolReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

bool SpoolReader::refill() {
    ssize_t received;
    do received = read(fd_.get(), block_, sizeof block_);
    while (received < 0 && errno == EINTR);
    if (received < 0) failed_ = true;
    if (received <= 0) return false;
    start_ = 0;
    end_ = static_cast<std::size_t>(received);
    return true;
}

bool SpoolReader::next(std::string_view& line) {
    if (!fd_) return false;
    std::size_t stored = 0;
    bool any = false;
    while (stored < longest_piece) {
        // An unfinished last line still counts: any is set by then, so its bytes are returned
        // before the end is reported.
        if (start_ == end_ && !refill()) break;
        any = true;
        const std::size_t room = longest_piece - stored;
        const std::size_t available = std::min(end_ - start_, room);
        const void* feed = std::memchr(block_ + start_, '\n', available);
        const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - (block_ + start_)) : available;
        std::memcpy(piece_ + stored, block_ + start_, take);
        stored += take;
        start_ += take;
        if (feed) {
            ++start_;
            break;
        }
    }
    line = std::string_view(piece_, stored);
    // Once set, failed_ stays set, so bytes gathered before a read error are not passed off as a
    // line.
    return any && !failed_;
}

}  // namespace tarnwick
