#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/limits.hpp"
#include "platform/shared_pages.hpp"
#include "platform/client_key.hpp"

// How often each client did one thing (connected, gave a MAIL) in the last
// minute, in memory the daemon shares with every session it forks. The
// table has a fixed number of entries, so a flood of new addresses cannot
// grow it. A client's entry lies within a few probes of a home found by a
// hash keyed with a secret drawn when the table is made (a flood cannot aim
// at one client's probes). An entry whose minute has passed is free again;
// when every probed entry is in use, the one whose minute began first is
// taken over: a flood can make the proxy forget a client, and so let it
// through, but never refuse one that did not reach its limit.
//
// Nothing is ever locked: each entry's state (its owner's tag, the start of
// its minute and the count) is one 64-bit word changed by compare-exchange
// alone, so a session killed at any instant leaves a whole word behind. The
// owner's key is a second word, written just after the state that claims
// the entry; a reader that sees the two disagree treats the entry as
// another client's, which again can only forget a count, never add one.
namespace tarnwick {

class ClientRates {
public:
    static constexpr std::size_t entries = limits::rate_table_entries;
    static_assert((entries & (entries - 1)) == 0, "the home of a key is its hash's low bits");

    ClientRates();
    ClientRates(const ClientRates&) = delete;
    ClientRates& operator=(const ClientRates&) = delete;

    // One more for the client within its minute (a minute from the first one
    // counted): true when that keeps it at or under limit, else false and
    // nothing counted. A limit of 0 is no limit: true, and nothing counted.
    bool take(const platform::ClientKey& key, unsigned limit, std::time_t now);

    // What a client has counted in its current minute (0 when none).
    unsigned count_of(const platform::ClientKey& key, std::time_t now) const;
    // Entries whose minute has not passed.
    std::size_t live_entries(std::time_t now) const;
    // Whether the sessions really share the table with the daemon.
    bool shared() const { return pages_.shared(); }

    struct Entry {
        std::atomic<std::uint64_t> state;
        std::atomic<std::uint64_t> key;
    };
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the table is shared between processes");

private:
    std::uint64_t seconds_since_made(std::time_t now) const;
    bool take_within(const platform::ClientKey& key, std::uint64_t hash, unsigned limit, std::uint64_t now);

    platform::SharedPages pages_;
    Entry* table_ = nullptr;
    std::uint64_t secret_ = 0;
    std::time_t made_ = 0;
};

// The tables the daemon made before it forked: connections (counted by the
// daemon at accept) and mails (counted by the sessions at MAIL).
struct RateTables {
    ClientRates connections;
    ClientRates mails;
};
void use_rate_tables(RateTables* tables);
// Those of this process; null when it has none.
RateTables* rate_tables();

}  // namespace tarnwick
