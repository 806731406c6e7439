#pragma once
#include <cstddef>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

// An outside program started without a shell, its standard output and
// error output read back through one pipe, its standard input optionally
// from a file. Every wait for it (its output, its end) keeps to the time of
// the current step (platform/deadline.hpp): a program still running when
// that time is up is killed. Destroying the reader waits for the program.
class ProgramOutput {
public:
    // argv ends with a null pointer. input_path is null to keep the standard input.
    ProgramOutput(const char* const argv[], const char* input_path = nullptr);
    ~ProgramOutput();
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // False when the program could not be started.
    explicit operator bool() const { return pid_ > 0; }

    // The next line of output as fgets reads it: at most size - 1 bytes, up
    // to and with its line feed. False at the end of the output, on an error,
    // or when the step's time is up.
    bool next_line(char* buffer, std::size_t size);

    // Stops reading and waits for the program. Its exit status, or -1 when
    // it did not exit by itself (killed, or never started).
    int finish();

    // Whether the program was killed because the step's time was up.
    bool timed_out() const { return timed_out_; }

private:
    bool fill();
    void kill_for_time();

    UniqueFd output_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool timed_out_ = false;
    char block_[4096];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tarnwick::platform
