#include "scan/callback_cache.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <new>
#include <string>

#include "common/limits.hpp"
#include "common/timeouts.hpp"

namespace tarnwick {

namespace {

using Word = std::atomic<std::uint64_t>;
static_assert(Word::is_always_lock_free, "the cache is shared between processes");

CallbackCache* own_cache = nullptr;

constexpr int check_bits = 30;
constexpr std::uint64_t check_mask = (std::uint64_t{1} << check_bits) - 1;
constexpr int expiry_shift = check_bits + 1;

// FNV-1a over the sender, its domain in lower case (never 0: 0 marks a free entry).
std::uint64_t key_of(std::string_view text, bool lower_after_at) {
    std::uint64_t hash = 14695981039346656037ull;
    bool in_domain = !lower_after_at;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        hash ^= in_domain ? static_cast<unsigned char>(std::tolower(byte)) : byte;
        hash *= 1099511628211ull;
        if (c == '@') in_domain = true;
    }
    return hash == 0 ? 1 : hash;
}

// A kept word: when it ends, part of its key (so that an entry whose two
// words come from different writers reads as none) and the word itself.
std::uint64_t value_of(std::uint64_t key, std::time_t expires, CallbackWord word) {
    return static_cast<std::uint64_t>(expires) << expiry_shift | (key >> (64 - check_bits)) << 1 |
           (word == CallbackWord::accepted ? 1 : 0);
}
std::time_t expiry_of(std::uint64_t value) { return static_cast<std::time_t>(value >> expiry_shift); }
bool value_belongs_to(std::uint64_t value, std::uint64_t key) {
    return ((value >> 1) & check_mask) == (key >> (64 - check_bits));
}

// A domain's probes this minute in one word: its key's upper half, the minute and the count.
std::uint64_t probe_word(std::uint64_t key, std::uint64_t minute, std::uint64_t count) {
    return (key & 0xffffffff00000000ull) | (minute & 0xffffff) << 8 | (count & 0xff);
}

}  // namespace

struct CallbackCache::Table {
    struct Entry {
        Word key;
        Word value;
    };
    std::array<std::array<Entry, limits::callback_cache_ways>, limits::callback_cache_sets> sets;
    std::array<Word, limits::callback_domain_slots> domains;
};

CallbackCache::CallbackCache() : pages_(sizeof(Table)) { table_ = new (pages_.data()) Table{}; }

CallbackCache::~CallbackCache() { table_->~Table(); }

std::optional<CallbackWord> CallbackCache::find(std::string_view sender, std::time_t now) const {
    const std::uint64_t key = key_of(sender, true);
    for (const Table::Entry& entry : table_->sets[key % limits::callback_cache_sets]) {
        if (entry.key.load() != key) continue;
        const std::uint64_t value = entry.value.load();
        if (entry.key.load() != key || !value_belongs_to(value, key) || expiry_of(value) <= now) continue;
        return (value & 1) ? CallbackWord::accepted : CallbackWord::refused;
    }
    return std::nullopt;
}

void CallbackCache::keep(std::string_view sender, CallbackWord word, std::time_t now) {
    const std::uint64_t key = key_of(sender, true);
    auto& set = table_->sets[key % limits::callback_cache_sets];
    // The sender's own entry, else the one that ends first (a free one ends at 0).
    Table::Entry* chosen = &set[0];
    for (Table::Entry& entry : set) {
        if (entry.key.load() == key) {
            chosen = &entry;
            break;
        }
        if (expiry_of(entry.value.load()) < expiry_of(chosen->value.load())) chosen = &entry;
    }
    const long keep_for = word == CallbackWord::accepted ? timeouts::callback_accepted_keep_seconds
                                                          : timeouts::callback_refused_keep_seconds;
    chosen->key.store(0);
    chosen->value.store(value_of(key, now + keep_for, word));
    chosen->key.store(key);
}

bool CallbackCache::take_probe(std::string_view domain, std::time_t now) {
    const std::uint64_t key = key_of(domain, false);
    const auto minute = static_cast<std::uint64_t>(now / 60);
    Word& slot = table_->domains[key % limits::callback_domain_slots];
    std::uint64_t seen = slot.load();
    for (;;) {
        const bool same = probe_word(key, minute, 0) == (seen & ~std::uint64_t{0xff});
        const std::uint64_t count = same ? (seen & 0xff) : 0;
        if (count >= limits::callback_probes_per_domain_minute) return false;
        if (slot.compare_exchange_weak(seen, probe_word(key, minute, count + 1))) return true;
    }
}

void use_callback_cache(CallbackCache* cache) { own_cache = cache; }

CallbackCache* callback_cache() { return own_cache; }

}  // namespace tarnwick
