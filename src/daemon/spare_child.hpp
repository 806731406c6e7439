#pragma once
#include <functional>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "platform/shared_claim.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

// A session process forked before its connection arrives, so that no fork
// lies between accept and the session. It waits until the accept loop hands
// it the next admitted client socket together with the bayes-ready value of
// that moment. A spare that does not take the socket in time is killed and
// the connection is served by a fork as if there had been no spare.
class SpareChild {
public:
    // Serves a connection in the place (of the session places) given with it.
    using ServeConnection = void (*)(int client, int slot);

    // Forks a new spare unless one is waiting. In the spare, release_in_child
    // first lets go of what belongs to the daemon alone; serve runs once it
    // has its connection and never returns.
    void make_ready(const std::function<void()>& release_in_child, ServeConnection serve);

    bool waiting() const { return waiting_.pid > 0; }

    // Kills the waiting spare (what it inherited is out of date); the next
    // make_ready forks a new one.
    void retire_waiting();

    // Offers the client to the waiting spare, with the bayes-ready value of
    // this moment and the session's place. False when no spare waits. The
    // client socket stays the caller's either way.
    bool offer(int client, int bayes_ready, int slot);

    // Settles the offer: the id of the spare that took the client, or -1
    // when it did not take it in time (it is then killed) or was gone.
    pid_t offer_taken();

    // In a forked child: closes the daemon's ends of the spares' links, so
    // that a spare sees the daemon end.
    void drop_inherited();

    // True for a reaped process that was a spare and never served a connection:
    // it was never counted among the session children.
    bool was_spare(pid_t reaped);

private:
    struct Waiting {
        pid_t pid = -1;
        UniqueFd link;
        std::unique_ptr<platform::SharedClaim> claim;
    };

    Waiting waiting_;
    Waiting offered_;
    std::vector<pid_t> retired_;  // spares given up on, not yet reaped
};

}  // namespace tarnwick
