#include "policy/client_rates.hpp"

#include <sys/random.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// A state word: the owner's tag (16 bits), its minute's start in seconds
// since the table was made, plus one (32 bits, so 0 is never a start), and
// the count (16 bits). A word of 0 is an entry never used.
constexpr int tag_shift = 48;
constexpr int start_shift = 16;
constexpr std::uint64_t field_16 = 0xffff;
constexpr std::uint64_t field_32 = 0xffffffff;
// Attempts of one take that lose every race for their entry: beyond them
// the client is let through uncounted (forgotten, never refused).
constexpr int take_attempts = 4;

static_assert(limits::rate_most <= field_16, "a count fits its 16 bits");

std::uint64_t make_state(std::uint64_t tag, std::uint64_t start, std::uint64_t count) {
    return tag << tag_shift | (start & field_32) << start_shift | (count & field_16);
}
std::uint64_t tag_of(std::uint64_t state) { return state >> tag_shift; }
std::uint64_t start_of(std::uint64_t state) { return state >> start_shift & field_32; }
unsigned count_of_state(std::uint64_t state) { return static_cast<unsigned>(state & field_16); }

// Whether the entry's minute still holds now (a start later than now, after
// the clock was set back, has passed: forgetting is the safe side).
bool live(std::uint64_t state, std::uint64_t now) {
    if (state == 0) return false;
    const std::uint64_t start = start_of(state);
    return start <= now && now - start < static_cast<std::uint64_t>(limits::rate_window_seconds);
}

std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    value ^= value >> 31;
    return value;
}

// The key word of an entry: an IPv6 /64 as it is, an IPv4 address under a
// top half of ones (ffff:ffff::/32 is multicast, never a client's network).
std::uint64_t key_word(const platform::ClientKey& key) {
    const bool ipv4 = platform::is_ipv4_key(key);
    std::uint64_t word = ipv4 ? 0xffffffffull : 0;
    for (std::size_t index = ipv4 ? 12 : 0; index < (ipv4 ? 16u : 8u); ++index) word = word << 8 | key.bytes[index];
    return word;
}

std::uint64_t hash_of(const platform::ClientKey& key, std::uint64_t secret) { return mix(mix(key_word(key) ^ secret)); }

// A secret from the kernel; without one, the time and the process stand in
// (a flood may then aim at a home, which still only makes the table forget).
std::uint64_t draw_secret() {
    std::uint64_t secret = 0;
    if (getrandom(&secret, sizeof secret, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof secret)) return secret;
    return mix(static_cast<std::uint64_t>(std::time(nullptr)) ^ static_cast<std::uint64_t>(getpid()) << 32);
}

RateTables* own_tables = nullptr;

}  // namespace

ClientRates::ClientRates() : pages_(sizeof(Entry) * entries), secret_(draw_secret()), made_(std::time(nullptr)) {
    table_ = static_cast<Entry*>(pages_.data());
    for (std::size_t index = 0; index < entries; ++index) new (&table_[index]) Entry{};
}

std::uint64_t ClientRates::seconds_since_made(std::time_t now) const {
    return now <= made_ ? 1 : static_cast<std::uint64_t>(now - made_) + 1;
}

bool ClientRates::take(const platform::ClientKey& key, unsigned limit, std::time_t now) {
    if (limit == 0) return true;
    return take_within(key, hash_of(key, secret_), limit, seconds_since_made(now));
}

bool ClientRates::take_within(const platform::ClientKey& key, std::uint64_t hash, unsigned limit, std::uint64_t now) {
    const std::uint64_t tag = tag_of(hash);
    for (int attempt = 0; attempt < take_attempts; ++attempt) {
        Entry* reusable = nullptr;  // the first probed entry whose minute has passed, else the oldest
        std::uint64_t reusable_state = 0;
        bool raced = false;
        for (std::size_t probe = 0; probe < limits::rate_table_probes && !raced; ++probe) {
            Entry& entry = table_[(hash + probe) & (entries - 1)];
            std::uint64_t state = entry.state.load(std::memory_order_acquire);
            const bool mine = live(state, now) && tag_of(state) == tag &&
                              entry.key.load(std::memory_order_acquire) == key_word(key);
            if (mine) {
                // Each try sees the entry still the client's (its key read again after a lost race).
                while (live(state, now) && tag_of(state) == tag &&
                       entry.key.load(std::memory_order_acquire) == key_word(key)) {
                    if (count_of_state(state) >= limit) return false;
                    if (entry.state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) return true;
                }
                raced = true;  // the entry was taken over meanwhile: look again
                continue;
            }
            const bool passed = !live(state, now);
            if (reusable && !live(reusable_state, now)) continue;
            if (passed || !reusable || start_of(state) < start_of(reusable_state)) {
                reusable = &entry;
                reusable_state = state;
            }
        }
        if (raced || !reusable) continue;
        if (reusable->state.compare_exchange_strong(reusable_state, make_state(tag, now, 1),
                                                    std::memory_order_acq_rel)) {
            reusable->key.store(key_word(key), std::memory_order_release);
            return true;
        }
    }
    return true;
}

unsigned ClientRates::count_of(const platform::ClientKey& key, std::time_t now) const {
    const std::uint64_t hash = hash_of(key, secret_);
    const std::uint64_t seconds = seconds_since_made(now);
    for (std::size_t probe = 0; probe < limits::rate_table_probes; ++probe) {
        const Entry& entry = table_[(hash + probe) & (entries - 1)];
        const std::uint64_t state = entry.state.load(std::memory_order_acquire);
        if (live(state, seconds) && tag_of(state) == tag_of(hash) &&
            entry.key.load(std::memory_order_acquire) == key_word(key))
            return count_of_state(state);
    }
    return 0;
}

std::size_t ClientRates::live_entries(std::time_t now) const {
    const std::uint64_t seconds = seconds_since_made(now);
    std::size_t count = 0;
    for (std::size_t index = 0; index < entries; ++index)
        if (live(table_[index].state.load(std::memory_order_relaxed), seconds)) ++count;
    return count;
}

void use_rate_tables(RateTables* tables) { own_tables = tables; }

RateTables* rate_tables() { return own_tables; }

}  // namespace tarnwick
