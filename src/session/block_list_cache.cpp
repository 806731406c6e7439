#include "session/block_list_cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <string>

#include "common/limits.hpp"
#include "common/timeouts.hpp"

namespace tarnwick {

namespace {

using Word = std::atomic<std::uint64_t>;
static_assert(Word::is_always_lock_free, "the cache is shared between processes");

BlockListCache* own_cache = nullptr;

// A kept word: when it ends (seconds since the epoch, 32 bits), part of its
// key (so that an entry whose two words come from different writers reads
// as none) and the word (1: listed, 2: clean).
constexpr int expiry_shift = 32;
constexpr int check_bits = 30;
constexpr std::uint64_t check_mask = (std::uint64_t{1} << check_bits) - 1;
constexpr std::uint64_t listed_word = 1;
constexpr std::uint64_t clean_word = 2;

std::uint64_t check_of(std::uint64_t key) { return key >> (64 - check_bits); }
std::uint64_t value_of(std::uint64_t key, std::time_t expires, bool listed) {
    return (static_cast<std::uint64_t>(expires) & 0xffffffffu) << expiry_shift | check_of(key) << 2 |
           (listed ? listed_word : clean_word);
}
std::time_t expiry_of(std::uint64_t value) { return static_cast<std::time_t>(value >> expiry_shift); }
bool value_belongs_to(std::uint64_t value, std::uint64_t key) { return ((value >> 2) & check_mask) == check_of(key); }

}  // namespace

struct BlockListCache::Table {
    struct Entry {
        Word key;
        Word value;
    };
    std::array<std::array<Entry, limits::block_list_cache_ways>, limits::block_list_cache_sets> sets;
    std::array<Word, limits::block_lists> last_error_trace;  // seconds since the epoch
};

BlockListCache::BlockListCache(const HashSecret& secret) : pages_(sizeof(Table)), secret_(secret) {
    table_ = new (pages_.data()) Table{};
}

BlockListCache::BlockListCache() : BlockListCache(HashSecret::from_kernel().value_or(HashSecret{})) {
    // Without a secret anyone could choose addresses that share a place: nothing is kept then.
    keeps_words_ = secret_.first != 0 || secret_.second != 0;
}

BlockListCache::~BlockListCache() { table_->~Table(); }

std::uint64_t BlockListCache::key_of(std::string_view zone, std::string_view address) const {
    std::string text(zone);
    text += '\0';
    text += address;
    const std::uint64_t key = keyed_hash(secret_, text);
    return key == 0 ? 1 : key;  // 0 marks a free entry
}

std::optional<bool> BlockListCache::find(std::string_view zone, std::string_view address, std::time_t now) const {
    if (!keeps_words_) return std::nullopt;
    const std::uint64_t key = key_of(zone, address);
    for (const Table::Entry& entry : table_->sets[key % limits::block_list_cache_sets]) {
        if (entry.key.load() != key) continue;
        const std::uint64_t value = entry.value.load();
        if (entry.key.load() != key || !value_belongs_to(value, key) || expiry_of(value) <= now) continue;
        return (value & 3) == listed_word;
    }
    return std::nullopt;
}

void BlockListCache::keep(std::string_view zone, std::string_view address, bool listed, long ttl, std::time_t now) {
    if (!keeps_words_ || ttl <= 0) return;
    const std::uint64_t key = key_of(zone, address);
    auto& set = table_->sets[key % limits::block_list_cache_sets];
    // The address's own entry, else the one that ends first (a free one ends at 0).
    Table::Entry* chosen = &set[0];
    for (Table::Entry& entry : set) {
        if (entry.key.load() == key) {
            chosen = &entry;
            break;
        }
        if (expiry_of(entry.value.load()) < expiry_of(chosen->value.load())) chosen = &entry;
    }
    const long keep_for = std::min(ttl, timeouts::block_list_keep_max_seconds);
    chosen->key.store(0);
    chosen->value.store(value_of(key, now + keep_for, listed));
    chosen->key.store(key);
}

bool BlockListCache::take_error_trace(std::size_t list, std::time_t now) {
    if (list >= table_->last_error_trace.size()) return false;
    Word& last = table_->last_error_trace[list];
    std::uint64_t seen = last.load();
    const auto stamp = static_cast<std::uint64_t>(now);
    if (seen != 0 && stamp < seen + static_cast<std::uint64_t>(timeouts::block_list_error_trace_seconds)) return false;
    return last.compare_exchange_strong(seen, stamp);
}

void use_block_list_cache(BlockListCache* cache) { own_cache = cache; }

BlockListCache* block_list_cache() { return own_cache; }

}  // namespace tarnwick
