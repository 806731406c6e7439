/*
 * Settles a hand-over between forked processes with one atomic word in an anonymous shared
 * mapping: claim and withdraw both try to exchange the same offered value, so at most one of them
 * succeeds for an offer.
 */
#include "platform/shared_claim.hpp"

#include <new>
#include <sys/mman.h>

namespace tarnwick::platform {

SharedClaim::SharedClaim() {
    void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) word_ = new (page) std::atomic<int>(idle);
}

SharedClaim::~SharedClaim() {
    if (word_) munmap(word_, sizeof(std::atomic<int>));
}

void SharedClaim::offer() { word_->store(offered); }

bool SharedClaim::claim() {
    int expected = offered;
    return word_->compare_exchange_strong(expected, claimed);
}

bool SharedClaim::withdraw() {
    int expected = offered;
    return word_->compare_exchange_strong(expected, withdrawn);
}

}  // namespace tarnwick::platform
