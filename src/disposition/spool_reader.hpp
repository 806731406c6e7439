#pragma once
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/limits.hpp"
#include "platform/unique_file.hpp"

namespace tarnwick {

// Reads a spool file line by line, each without its line feed; closed on every path.
class SpoolReader {
public:
    explicit SpoolReader(const std::string& path) : file_(std::fopen(path.c_str(), "re")) {}
    explicit operator bool() const { return file_ != nullptr; }
    // The next line, or false at the end of the file.
    bool next(std::string_view& line) {
        if (!file_ || !std::fgets(buffer_, sizeof buffer_, file_.get())) return false;
        std::size_t length = std::char_traits<char>::length(buffer_);
        if (length > 0 && buffer_[length - 1] == '\n') --length;
        line = std::string_view(buffer_, length);
        return true;
    }

private:
    UniqueFile file_;
    char buffer_[limits::line_buffer];
};

}  // namespace tarnwick
