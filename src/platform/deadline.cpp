/*
 * Holds one process-wide end time that StepDeadline objects narrow and then restore, and that the
 * wait helpers read. The objects must be destroyed in reverse order of creation, as scopes do,
 * since each puts back what it found.
 */
#include "platform/deadline.hpp"

#include <algorithm>
#include <climits>

namespace tarnwick::platform {

namespace {

// The innermost step of this process; a session child has one at a time.
bool step_set = false;
Clock::time_point step_end;

}  // namespace

StepDeadline::StepDeadline(int seconds) : StepDeadline(Clock::now() + std::chrono::seconds(seconds)) {}

// With 10 s left outside, an inner 30 s stays at 10; an inner 3 s gives 3, and the outer end
// returns afterwards.
StepDeadline::StepDeadline(Clock::time_point end) : outer_set_(step_set), outer_end_(step_end) {
    step_end = step_set ? std::min(step_end, end) : end;
    step_set = true;
}

StepDeadline::~StepDeadline() {
    step_set = outer_set_;
    step_end = outer_end_;
}

int deadline_remaining_ms() {
    if (!step_set) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(step_end - Clock::now()).count();
    // A step that has run out gives 0, not a negative number, which would read as no limit.
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// With 2000 ms left, -1 becomes 2000 and 500 stays 500.
int bounded_wait_ms(int milliseconds) {
    const int left = deadline_remaining_ms();
    if (left < 0) return milliseconds;
    return milliseconds < 0 ? left : std::min(milliseconds, left);
}

bool deadline_passed() { return step_set && Clock::now() >= step_end; }

}  // namespace tarnwick::platform
