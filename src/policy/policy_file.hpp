#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include "platform/unique_file.hpp"

namespace tarnwick {

// A policy file opened read-only for the time of one reader; closed on every path.
class PolicyFile {
public:
    PolicyFile(const char* dir, const char* name);
    explicit operator bool() const { return file_ != nullptr; }
    // Reads the next line (or the next piece of a longer line) into buffer,
    // as fgets does. Returns false at the end of the file.
    bool read_line(char* buffer, int size);
    static std::string path_of(const char* dir, const char* name);

private:
    UniqueFile file_;
};

}  // namespace tarnwick
