#pragma once
#include <atomic>

namespace tarnwick::platform {

// One word in memory shared by a process and the children it forks after
// making it: a hand-over that either the giver withdraws or the taker
// claims, never both.
class SharedClaim {
public:
    SharedClaim();
    ~SharedClaim();
    SharedClaim(const SharedClaim&) = delete;
    SharedClaim& operator=(const SharedClaim&) = delete;

    explicit operator bool() const { return word_ != nullptr; }
    // The giver: something is on offer now.
    void offer();
    // The taker: true when it may take what was offered.
    bool claim();
    // The giver: true when the offer was withdrawn before the taker claimed it.
    bool withdraw();

private:
    enum State : int { idle, offered, claimed, withdrawn };
    static_assert(std::atomic<int>::is_always_lock_free, "the word is shared between processes");
    std::atomic<int>* word_ = nullptr;
};

}  // namespace tarnwick::platform
