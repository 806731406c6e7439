/*
 * Gathers lines in memory and writes them in blocks to a uniquely named file. create opens the
 * file, write_line adds to pending_ and flushes once limits::spool_block is reached, and close
 * writes the remainder. A failed write is remembered in failed_, after which write_line takes no
 * more text.
 */
#include "session/spool_file.hpp"

#include "common/limits.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {
constexpr mode_t readable_spool_mode = 0644;
}

namespace {

int write_all(int fd, std::string_view rest) {
    while (!rest.empty()) {
        const ssize_t written = write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        // One write may take only part of the text, so the loop goes on with what is left.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

int write_spool_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    return write_all(fd, line);
}

int SpoolFile::write_line(std::string_view text) {
    if (failed_ != 0) return failed_;
    pending_.append(text).push_back('\n');
    if (pending_.size() >= limits::spool_block) flush();
    return failed_;
}

int SpoolFile::flush() {
    if (!pending_.empty() && fd_ && write_all(fd_.get(), pending_) != 0) {
        failed_ = -1;
        error_ = errno;
    }
    // Dropped after a failure too, so that close does not write the same block again.
    pending_.clear();
    return failed_;
}

int SpoolFile::close() {
    if (!fd_) return failed_;
    flush();
    fd_.reset();
    return failed_;
}

bool SpoolFile::create(const char* dir) {
    std::string name = std::string(dir) + "smtp." + std::to_string(getpid()) + ".XXXXXX";
    // mkostemp fills in the X characters inside name itself, so path_ takes the name only after
    // the call.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_.reset(fd);
    path_ = std::move(name);
    return true;
}

void SpoolFile::make_readable() const {
    if (!path_.empty()) (void)chmod(path_.c_str(), readable_spool_mode);
}

void SpoolFile::remove() {
    pending_.clear();
    fd_.reset();
    if (!path_.empty()) (void)unlink(path_.c_str());
}

}  // namespace tarnwick
