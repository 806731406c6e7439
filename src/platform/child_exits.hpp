#pragma once
#include <poll.h>
#include <vector>

#include "platform/unique_fd.hpp"

// The end of a child as something to wait for beside a socket: SIGCHLD is
// blocked in the process and taken through a descriptor instead, so that a
// loop waiting for connections also wakes when a child has ended.
namespace tarnwick::platform {

class ChildExits {
public:
    ChildExits();
    ~ChildExits();
    ChildExits(const ChildExits&) = delete;
    ChildExits& operator=(const ChildExits&) = delete;

    // Readable once a child has ended; -1 when the descriptor could not be made.
    int fd() const { return fd_.get(); }
    // Takes the pending notices (the caller then reaps every ended child).
    void drain() const;
    // In a forked child: the signal mask it started with, and no descriptor.
    void release_in_child();

private:
    UniqueFd fd_;
    bool blocked_ = false;
};

// What a wait for a connection or a child's end saw.
struct LoopEvent {
    bool child_exit = false;
    int listener = -1;  // a listener with a connection waiting, when no child ended
};

// Waits until one of the listeners (-1: none) has a connection or a child
// has ended; a child's end is reported first. The other descriptors are
// watched too (their revents filled in), and the wait ends after
// timeout_ms (-1: without bound) with neither.
LoopEvent wait_for_connection_or_child(const int (&listeners)[2], const ChildExits& exits,
                                       std::vector<pollfd>& others, int timeout_ms);

// Whether one of the listeners (-1: none) has a connection within the time given.
bool connection_within(const int (&listeners)[2], int milliseconds);

}  // namespace tarnwick::platform
