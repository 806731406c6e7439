#pragma once
#include <cstdio>
#include <memory>

namespace tarnwick {

// A stdio stream closed when it goes out of scope.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A stream from popen: closing it waits for the command.
struct PipeCloser {
    void operator()(std::FILE* pipe) const { pclose(pipe); }
};
using UniquePipe = std::unique_ptr<std::FILE, PipeCloser>;

}  // namespace tarnwick
