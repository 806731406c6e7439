#pragma once
#include <chrono>

// A step that talks to an outside peer (a server, a scanner, a program) ends
// by a point in time: every wait of the network layer and of the programs'
// readers gives up when that point has passed. Steps nest, and an inner step
// can only narrow the time of the step around it.
namespace tarnwick::platform {

using Clock = std::chrono::steady_clock;

class StepDeadline {
public:
    // Ends seconds from now (or with the step around it, when that is sooner).
    explicit StepDeadline(int seconds);
    // Ends at a point in time (or with the step around it).
    explicit StepDeadline(Clock::time_point end);
    ~StepDeadline();
    StepDeadline(const StepDeadline&) = delete;
    StepDeadline& operator=(const StepDeadline&) = delete;

private:
    bool outer_set_;
    Clock::time_point outer_end_;
};

// Milliseconds left of the innermost step, or -1 when no step bounds the
// waits (they wait as long as the peer takes).
int deadline_remaining_ms();

// A wait of up to milliseconds (-1: without bound) cut to what the step allows.
int bounded_wait_ms(int milliseconds);

// Whether a step is on and its time is up.
bool deadline_passed();

}  // namespace tarnwick::platform
