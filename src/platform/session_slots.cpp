#include "platform/session_slots.hpp"

#include <new>

namespace tarnwick::platform {

namespace {
constexpr std::size_t states_bytes = sizeof(std::atomic<int>) * SessionSlots::capacity;
constexpr std::size_t table_bytes = states_bytes + sizeof(ClientKey) * SessionSlots::capacity;
static_assert(states_bytes % alignof(ClientKey) == 0);

// The place of this process when it is a session.
SessionSlots* own_slots = nullptr;
int own_slot = -1;
}

// Without shared memory a session's release is not seen: it counts until it
// is reaped, as a session always did.
SessionSlots::SessionSlots() : pages_(table_bytes) {
    states_ = static_cast<std::atomic<int>*>(pages_.data());
    for (int slot = 0; slot < capacity; ++slot) new (&states_[slot]) std::atomic<int>(free_place);
    clients_ = static_cast<ClientKey*>(static_cast<void*>(static_cast<char*>(pages_.data()) + states_bytes));
    for (int slot = 0; slot < capacity; ++slot) new (&clients_[slot]) ClientKey();
}

SessionSlots::~SessionSlots() = default;

int SessionSlots::take(const ClientKey& client) {
    for (int slot = 0; slot < capacity; ++slot) {
        if (states_[slot].load() != free_place) continue;
        clients_[slot] = client;
        states_[slot].store(serving_place);
        return slot;
    }
    return -1;
}

void SessionSlots::free(int slot) {
    if (slot >= 0 && slot < capacity) states_[slot].store(free_place);
}

int SessionSlots::serving() const {
    int count = 0;
    for (int slot = 0; slot < capacity; ++slot)
        if (states_[slot].load() == serving_place) ++count;
    return count;
}

// A place released by its session or freed by the daemon no longer counts,
// whatever client it was taken for.
int SessionSlots::serving_for(const ClientKey& client) const {
    int count = 0;
    for (int slot = 0; slot < capacity; ++slot)
        if (states_[slot].load() == serving_place && clients_[slot] == client) ++count;
    return count;
}

bool SessionSlots::released(int slot) const {
    return slot >= 0 && slot < capacity && states_[slot].load() == released_place;
}

void SessionSlots::release(int slot) {
    if (slot < 0 || slot >= capacity) return;
    // Only a place still serving is released: one the daemon freed is not touched.
    int expected = serving_place;
    states_[slot].compare_exchange_strong(expected, released_place);
}

void hold_session_slot(SessionSlots* slots, int slot) {
    own_slots = slots;
    own_slot = slot;
}

void release_session_slot() {
    if (own_slots) own_slots->release(own_slot);
    own_slots = nullptr;
}

}  // namespace tarnwick::platform
