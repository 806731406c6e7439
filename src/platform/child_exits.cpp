/*
 * Turns child exits and incoming connections into events for a single poll. The constructor blocks
 * SIGCHLD and opens a signal descriptor, which wait_for_connection_or_child watches beside two
 * listeners. After a child's end the notices must be drained, or the next wait returns at once. A
 * forked child undoes both steps with release_in_child.
 */
#include "platform/child_exits.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tarnwick::platform {

namespace {

sigset_t child_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

}  // namespace

ChildExits::ChildExits() {
    const sigset_t set = child_signal();
    // Blocking comes first: an unblocked SIGCHLD would be handled the ordinary way and never wait
    // in the descriptor.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
    blocked_ = true;
    fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

ChildExits::~ChildExits() {
    if (!blocked_) return;
    const sigset_t set = child_signal();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The descriptor is non-blocking, so a read with nothing pending fails and ends the loop. Several
// exits can merge into one notice, so the number read is no count of children.
void ChildExits::drain() const {
    signalfd_siginfo notice;
    while (fd_ && read(fd_.get(), &notice, sizeof notice) == static_cast<ssize_t>(sizeof notice)) {
    }
}

void ChildExits::release_in_child() {
    fd_.reset();
    if (!blocked_) return;
    // Keeps the destructor from unblocking the signal a second time.
    blocked_ = false;
    const sigset_t set = child_signal();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

LoopEvent wait_for_connection_or_child(const int (&listeners)[2], const ChildExits& exits) {
    pollfd watch[3] = {{exits.fd(), POLLIN, 0}, {listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
    for (;;) {
        const int ready = poll(watch, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        LoopEvent event;
        if (ready > 0 && (watch[0].revents & POLLIN)) {
            event.child_exit = true;
        } else {
            // When both listeners are ready the second is named; the first stays ready for a later
            // call.
            event.listener = (watch[2].revents && listeners[1] >= 0) ? listeners[1] : listeners[0];
        }
        return event;
    }
}

// Only a quiet timeout gives false; a poll that fails gives true.
bool connection_within(const int (&listeners)[2], int milliseconds) {
    pollfd watch[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
    int ready;
    do ready = poll(watch, 2, milliseconds);
    while (ready < 0 && errno == EINTR);
    return ready != 0;
}

}  // namespace tarnwick::platform
