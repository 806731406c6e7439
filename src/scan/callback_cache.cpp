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

// The text a key is made of: a sender's domain is the same in any case.
std::string key_text(std::string_view text, bool lower_after_at) {
    std::string normal(text);
    bool in_domain = !lower_after_at;
    for (char& c : normal) {
        if (in_domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '@') in_domain = true;
    }
    return normal;
}

// 0 marks a free entry.
std::uint64_t nonzero(std::uint64_t key) { return key == 0 ? 1 : key; }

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

// A domain's probes this minute, beside its key: part of the key (so that a
// slot whose two words come from different writers reads as another
// domain's), the minute and the count.
std::uint64_t probe_state(std::uint64_t key, std::uint64_t minute, std::uint64_t count) {
    return (key & 0xffffffff00000000ull) | (minute & 0xffffff) << 8 | (count & 0xff);
}
bool state_belongs_to(std::uint64_t state, std::uint64_t key, std::uint64_t minute) {
    return (state & ~std::uint64_t{0xff}) == probe_state(key, minute, 0);
}

}  // namespace

struct CallbackCache::Table {
    struct Entry {
        Word key;
        Word value;
    };
    std::array<std::array<Entry, limits::callback_cache_ways>, limits::callback_cache_sets> sets;
    struct DomainSlot {
        Word key;
        Word state;
    };
    std::array<DomainSlot, limits::callback_domain_slots> domains;
};

CallbackCache::CallbackCache(const HashSecret& secret) : pages_(sizeof(Table)), secret_(secret) {
    table_ = new (pages_.data()) Table{};
}

CallbackCache::CallbackCache() : CallbackCache(HashSecret::from_kernel().value_or(HashSecret{})) {
    // Without a secret anyone could choose senders that share a place: no word is kept then.
    keeps_words_ = secret_.first != 0 || secret_.second != 0;
}

std::uint64_t CallbackCache::sender_key(std::string_view sender) const {
    return nonzero(keyed_hash(secret_, key_text(sender, true)));
}

std::uint64_t CallbackCache::domain_key(std::string_view domain) const {
    return nonzero(keyed_hash(secret_, key_text(domain, false)));
}

CallbackCache::~CallbackCache() { table_->~Table(); }

std::optional<CallbackWord> CallbackCache::find(std::string_view sender, std::time_t now) const {
    if (!keeps_words_) return std::nullopt;
    const std::uint64_t key = sender_key(sender);
    for (const Table::Entry& entry : table_->sets[key % limits::callback_cache_sets]) {
        if (entry.key.load() != key) continue;
        const std::uint64_t value = entry.value.load();
        if (entry.key.load() != key || !value_belongs_to(value, key) || expiry_of(value) <= now) continue;
        return (value & 1) ? CallbackWord::accepted : CallbackWord::refused;
    }
    return std::nullopt;
}

void CallbackCache::keep(std::string_view sender, CallbackWord word, std::time_t now) {
    if (!keeps_words_) return;
    const std::uint64_t key = sender_key(sender);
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

bool CallbackCache::take_probe(std::string_view domain, std::time_t now) { return take_probe_of(domain_key(domain), now); }

bool CallbackCache::take_probe_of(std::uint64_t key, std::time_t now) {
    const auto minute = static_cast<std::uint64_t>(now / 60);
    Table::DomainSlot& slot = table_->domains[key % limits::callback_domain_slots];
    for (;;) {
        std::uint64_t state = slot.state.load();
        // Another domain's slot, or this domain's from an earlier minute, starts anew.
        const bool counting = slot.key.load() == key && state_belongs_to(state, key, minute);
        const std::uint64_t count = counting ? (state & 0xff) : 0;
        if (count >= limits::callback_probes_per_domain_minute) return false;
        if (!counting) slot.key.store(key);
        if (slot.state.compare_exchange_weak(state, probe_state(key, minute, count + 1))) return true;
    }
}

void use_callback_cache(CallbackCache* cache) { own_cache = cache; }

CallbackCache* callback_cache() { return own_cache; }

}  // namespace tarnwick
