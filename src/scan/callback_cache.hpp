#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/shared_pages.hpp"
#include "scan/keyed_hash.hpp"

// What the call-backs of all sessions share: each sender's last word from its
// server (taken or refused) for a while, and how many probes each sender
// domain's server had this minute. Memory the daemon shares with every
// session, changed only by single atomic stores and compare-and-swaps: a
// session killed at any instant leaves nothing locked, and a half-written
// entry reads as no entry at all. Senders and domains are found by a hash
// keyed with a secret chosen when the cache is made, and their 64-bit keys
// are compared whole: nobody can choose a sender that takes another's word
// or a domain that shares another's count.
namespace tarnwick {

enum class CallbackWord { accepted, refused };

class CallbackCache {
public:
    // A secret from the kernel; without one the cache keeps no word (every mail is probed).
    CallbackCache();
    explicit CallbackCache(const HashSecret& secret);
    ~CallbackCache();
    CallbackCache(const CallbackCache&) = delete;
    CallbackCache& operator=(const CallbackCache&) = delete;

    // The kept word on a sender (the local part as written, the domain in any case), if one is still fresh.
    std::optional<CallbackWord> find(std::string_view sender, std::time_t now) const;
    void keep(std::string_view sender, CallbackWord word, std::time_t now);
    // Whether one more probe of the domain's server fits into this minute (and counts it when it does).
    bool take_probe(std::string_view domain, std::time_t now);

    // The key of a sender (its domain in lower case) or of a domain, under this cache's secret (never 0).
    std::uint64_t sender_key(std::string_view sender) const;
    std::uint64_t domain_key(std::string_view domain) const;
    // take_probe by a domain's key.
    bool take_probe_of(std::uint64_t key, std::time_t now);

    struct Table;

private:
    platform::SharedPages pages_;
    Table* table_ = nullptr;
    HashSecret secret_;
    bool keeps_words_ = true;
};

// The cache the daemon made before it forked; none in a program of its own.
void use_callback_cache(CallbackCache* cache);
CallbackCache* callback_cache();

}  // namespace tarnwick
