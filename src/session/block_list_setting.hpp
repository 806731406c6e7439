#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/block_list_query.hpp"

// The DNS block lists the operator chose (/etc/tarnwick/dnsbl) and what a
// list's answer says about a client.
namespace tarnwick {

// A range of answer addresses, both ends within it, in host order.
struct CodeRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

struct BlockList {
    std::string zone;  // lower case, without a trailing dot
    int weight = 0;
    // The answers that mean a listing; none given: any address of
    // 127.0.0.0/8 outside 127.255.255.0/24.
    std::vector<CodeRange> codes;
};

struct BlockListSettings {
    std::vector<BlockList> lists;
    // The sum of the weights at which a client is refused; none: the lists
    // are only reported (to spamd and the mail log), never refuse.
    std::optional<int> threshold;
};

// The setting's text: "ZONE WEIGHT [CODES]" lines (CODES: addresses and
// FIRST-LAST ranges within 127.0.0.0/8, joined by ","), one "threshold N"
// line; blank lines and lines beginning with "#" are passed over. A line
// that is none of these (a zone that is no domain name, a weight or
// threshold outside 0 to limits::block_list_weight, a code outside
// 127.0.0.0/8, a zone named twice, a list beyond limits::block_lists) is
// said in problems, named after file, and not used.
BlockListSettings read_block_list_settings(std::string_view text, const char* file,
                                           std::vector<std::string>& problems);

// Reads the file into the lists every session uses; the daemon does it at
// start, the sessions inherit what it read. Returns what was wrong.
std::vector<std::string> read_block_lists_from(const char* file);
const BlockListSettings& block_list_settings();

// What one list's answer says about the client, in the figures' order.
enum class BlockListResult : std::size_t { listed, clean, error, timeout };

// An answer with any address in 127.255.255.0/24 (the list's word for a
// refused query) or outside the list's codes is an error of the list, never
// a listing; no such name is clean; an answer whose every address is among
// the codes is a listing.
BlockListResult judge_block_list_answer(const BlockList& list, const BlockListReply& reply);

}  // namespace tarnwick
