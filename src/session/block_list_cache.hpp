#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/shared_pages.hpp"
#include "scan/keyed_hash.hpp"

// The block lists' answers that every session shares: whether a list lists
// an address, kept for the answer's TTL (capped), and when each list's
// errors were last traced. A fixed table in memory the daemon shares with
// its sessions, changed only by single atomic stores and compare-and-swaps:
// a session killed at any instant leaves nothing locked, and a half-written
// entry reads as none. Entries are found by a hash keyed with a secret drawn
// when the cache is made, their 64-bit keys compared whole.
namespace tarnwick {

class BlockListCache {
public:
    BlockListCache();
    explicit BlockListCache(const HashSecret& secret);
    ~BlockListCache();
    BlockListCache(const BlockListCache&) = delete;
    BlockListCache& operator=(const BlockListCache&) = delete;

    // The kept word of a list on an address: listed (true) or clean (false).
    std::optional<bool> find(std::string_view zone, std::string_view address, std::time_t now) const;
    // Kept for ttl seconds, at most timeouts::block_list_keep_max_seconds; a ttl of 0 keeps nothing.
    void keep(std::string_view zone, std::string_view address, bool listed, long ttl, std::time_t now);
    // Whether an error of the list at this index may be traced now (and, when it
    // may, that it was): at most once in timeouts::block_list_error_trace_seconds.
    bool take_error_trace(std::size_t list, std::time_t now);

    struct Table;

private:
    std::uint64_t key_of(std::string_view zone, std::string_view address) const;

    platform::SharedPages pages_;
    Table* table_ = nullptr;
    HashSecret secret_;
    bool keeps_words_ = true;
};

// The cache the daemon made before it forked (none without lists).
void use_block_list_cache(BlockListCache* cache);
BlockListCache* block_list_cache();

}  // namespace tarnwick
