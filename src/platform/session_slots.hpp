#pragma once
#include <atomic>
#include <cstddef>

#include "platform/client_key.hpp"
#include "platform/shared_pages.hpp"

// The places of the sessions, in memory the daemon shares with every child
// it forks. The daemon takes a place for each session it starts and frees it
// when it reaps that session; the session marks its own place released once
// it is done with its client and only finishes with its server. The number
// of sessions serving a client is read off the places, never kept as a
// running count, so no message can be lost or counted twice: a session that
// dies at any point still holds its one place until it is reaped. Each
// place also holds the client it was taken for, so the places one client
// holds are counted the same way: a session's share is given back when its
// place is released or freed, whatever became of the session.
namespace tarnwick::platform {

class SessionSlots {
public:
    // Places for more sessions than may serve clients at once: sessions that
    // finish with their servers also hold one until they are reaped.
    static constexpr int capacity = 256;

    SessionSlots();
    ~SessionSlots();
    SessionSlots(const SessionSlots&) = delete;
    SessionSlots& operator=(const SessionSlots&) = delete;

    // The daemon: a free place marked serving (for the client), or -1 when none is free.
    int take(const ClientKey& client = {});
    // The daemon: the place of a reaped session (or one never started) is free again.
    void free(int slot);
    // The daemon: how many places are marked serving.
    int serving() const;
    // The daemon: how many places are marked serving for the client.
    int serving_for(const ClientKey& client) const;
    // The daemon: whether the session in a place is done with its client.
    bool released(int slot) const;

    // The session: done with its client; it no longer counts against the limit.
    void release(int slot);

private:
    enum State : int { free_place, serving_place, released_place };
    static_assert(std::atomic<int>::is_always_lock_free, "the places are shared between processes");
    SharedPages pages_;
    std::atomic<int>* states_ = nullptr;
    ClientKey* clients_ = nullptr;  // written and read by the daemon alone
};

// In a session child: the place it holds, set when it starts.
void hold_session_slot(SessionSlots* slots, int slot);
// Done with the client: the session's place is released (once; nothing when it holds none).
void release_session_slot();

}  // namespace tarnwick::platform
