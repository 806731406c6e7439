#pragma once
#include <string>
#include <vector>

#include "policy/session_policy.hpp"

// The DNS block lists asked about a client before its greeting.
namespace tarnwick {

struct BlockListDecision {
    std::vector<BlockListing> listings;  // the lists that list the client, in the setting's order
    int sum = 0;                         // their weights
    // At or over the threshold: the heaviest listing list (the first of equal weight).
    bool refused = false;
    std::string refusing_zone;
};

// Asks every list of the setting at once about the client's address (each
// list's kept answer first), within timeouts::block_list_lookup_milliseconds;
// counts each list's result in the figures and traces a list's errors at
// most once in timeouts::block_list_error_trace_seconds.
BlockListDecision check_block_lists(const std::string& client_ip);

// The mail log's dnsbl value: "ZONE:WEIGHT" items, then "sum:N"; empty when
// no list lists the client.
std::vector<std::string> block_list_log_items(const std::vector<BlockListing>& listings);

}  // namespace tarnwick
