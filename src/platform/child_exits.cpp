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

LoopEvent wait_for_connection_or_child(const int (&listeners)[2], const ChildExits& exits,
                                       std::vector<pollfd>& others, int timeout_ms) {
    std::vector<pollfd> watch = {{exits.fd(), POLLIN, 0}, {listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
    watch.insert(watch.end(), others.begin(), others.end());
    int ready;
    do ready = poll(watch.data(), watch.size(), timeout_ms);
    while (ready < 0 && errno == EINTR);
    for (std::size_t index = 0; index < others.size(); ++index) others[index].revents = watch[index + 3].revents;
    LoopEvent event;
    if (ready <= 0) return event;
    if (watch[0].revents & POLLIN) {
        event.child_exit = true;
    } else if (listeners[1] >= 0 && watch[2].revents) {
        event.listener = listeners[1];
    } else if (listeners[0] >= 0 && watch[1].revents) {
        event.listener = listeners[0];
    }
    return event;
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
