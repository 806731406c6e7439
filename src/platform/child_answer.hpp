#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

// A piece of this program's own work done in a child process while the
// caller goes on with its own: its answer, a short text, comes back through
// a pipe. The child has a fixed time from its start; it ends then (and when
// its parent ends) whatever it is waiting for, and is killed and reaped when
// its answer is taken late or not at all.
class ChildAnswer {
public:
    using Work = std::string (*)(const std::string& argument);

    ChildAnswer() = default;
    ~ChildAnswer();
    ChildAnswer(const ChildAnswer&) = delete;
    ChildAnswer& operator=(const ChildAnswer&) = delete;

    // Starts work(argument) in a child that has seconds from now. False
    // when no child could be made.
    bool start(Work work, const std::string& argument, int seconds);

    // The child's whole answer (at most limit bytes), waited for until the
    // child's time is up, and never past the current step's; none when the
    // child gave none in time. The child is gone afterwards.
    std::optional<std::string> take(std::size_t limit);

private:
    // Ends and reaps the child; its exit status, or -1 when it was killed.
    int end_child();

    UniqueFd answer_;
    pid_t pid_ = -1;
    bool closing_ = false;  // the child closed its end of the pipe: it exits on its own
    Clock::time_point end_;
};

}  // namespace tarnwick::platform
