#pragma once
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace tarnwick {

// Appends one line and its line feed; 0 once all is written, -1 on a failed write.
int write_spool_line(int fd, std::string_view text);

// The spool file of the mail being captured: created exclusively from the
// template "<dir>smtp.<pid>.XXXXXX"; open while capturing.
class SpoolFile {
public:
    // Creates the file; false when it cannot be made.
    bool create(const char* dir);
    const std::string& path() const { return path_; }
    bool is_open() const { return static_cast<bool>(fd_); }
    // Adds a line and its line feed; written out in blocks. 0, or -1 once a write failed.
    int write_line(std::string_view text);
    // Writes what is pending and closes the file; 0, or -1 when any write failed.
    int close();
    // Readable for the scanners, which run as other users; writable by none of them.
    void make_readable() const;
    void remove();
    // The error of the write that failed.
    int error() const { return error_; }

private:
    int flush();

    UniqueFd fd_;
    std::string path_;
    std::string pending_;
    int failed_ = 0;
    int error_ = 0;
};

}  // namespace tarnwick
