#pragma once
#include <cstdio>
#include <sys/types.h>

namespace tarnwick::platform {

// An outside program started without a shell, its standard output and
// error output read back through one pipe, its standard input optionally
// from a file. Closing (or destroying) the reader waits for the program.
class ProgramOutput {
public:
    // argv ends with a null pointer. input_path is null to keep the standard input.
    ProgramOutput(const char* const argv[], const char* input_path = nullptr);
    ~ProgramOutput();
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // Null when the program could not be started.
    std::FILE* get() const { return output_; }
    explicit operator bool() const { return output_ != nullptr; }

private:
    std::FILE* output_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::platform
