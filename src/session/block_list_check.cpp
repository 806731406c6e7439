#include "session/block_list_check.hpp"

#include <arpa/inet.h>
#include <ctime>
#include <optional>

#include "common/timeouts.hpp"
#include "events/figure_names.hpp"
#include "events/shared_figures.hpp"
#include "net/block_list_query.hpp"
#include "session/block_list_cache.hpp"
#include "session/block_list_setting.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

// Without the shared cache (a program of its own) the error traces are kept apart in this process.
std::time_t own_error_traces[limits::block_lists] = {};

bool may_trace_error(std::size_t list, std::time_t now) {
    if (BlockListCache* cache = block_list_cache()) return cache->take_error_trace(list, now);
    if (list >= limits::block_lists) return false;
    if (own_error_traces[list] != 0 && now < own_error_traces[list] + timeouts::block_list_error_trace_seconds)
        return false;
    own_error_traces[list] = now;
    return true;
}

std::string addresses_text(const BlockListReply& reply) {
    std::string text;
    for (const std::uint32_t address : reply.addresses) {
        in_addr value{htonl(address)};
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &value, dotted, sizeof dotted);
        if (!text.empty()) text += ',';
        text += dotted;
    }
    return text;
}

void trace_error(std::size_t index, const BlockList& list, const BlockListReply& reply, BlockListResult result,
                 std::time_t now) {
    if (!may_trace_error(index, now)) return;
    if (result == BlockListResult::timeout)
        debug_log1("DNS block list %s: no answer within %d ms, counts nothing", list.zone.c_str(),
                   timeouts::block_list_lookup_milliseconds);
    else if (reply.kind == BlockListReplyKind::addresses)
        debug_log1("DNS block list %s: error of the list, answer %s is no listing (outside its codes, or a "
                   "refused query: use a resolver of your own)",
                   list.zone.c_str(), addresses_text(reply).c_str());
    else
        debug_log1("DNS block list %s: error of the list, the resolver gave no usable answer", list.zone.c_str());
}

long keep_seconds(const BlockListReply& reply) {
    if (reply.ttl >= 0) return reply.ttl;
    return reply.kind == BlockListReplyKind::no_such_name ? timeouts::block_list_negative_keep_seconds : 0;
}

}  // namespace

BlockListDecision check_block_lists(const std::string& client_ip) {
    BlockListDecision decision;
    const BlockListSettings& settings = block_list_settings();
    if (settings.lists.empty()) return decision;
    const std::string reversed = reversed_address_name(client_ip);
    if (reversed.empty()) return decision;
    BlockListCache* cache = block_list_cache();
    const std::time_t now = std::time(nullptr);
    std::vector<BlockListResult> results(settings.lists.size(), BlockListResult::timeout);
    std::vector<std::string> names;
    std::vector<std::size_t> asked;
    for (std::size_t index = 0; index < settings.lists.size(); ++index) {
        const BlockList& list = settings.lists[index];
        const std::optional<bool> kept = cache ? cache->find(list.zone, client_ip, now) : std::nullopt;
        if (kept) {
            results[index] = *kept ? BlockListResult::listed : BlockListResult::clean;
            continue;
        }
        names.push_back(reversed + "." + list.zone);
        asked.push_back(index);
    }
    const std::vector<BlockListReply> replies =
        ask_all_at_once(names, timeouts::block_list_lookup_milliseconds, timeouts::block_list_resend_milliseconds);
    for (std::size_t at = 0; at < asked.size(); ++at) {
        const std::size_t index = asked[at];
        const BlockList& list = settings.lists[index];
        const BlockListResult result = judge_block_list_answer(list, replies[at]);
        results[index] = result;
        if (result == BlockListResult::listed || result == BlockListResult::clean) {
            if (cache) cache->keep(list.zone, client_ip, result == BlockListResult::listed, keep_seconds(replies[at]), now);
        } else {
            trace_error(index, list, replies[at], result, now);
        }
    }
    std::string summary;
    for (std::size_t index = 0; index < settings.lists.size(); ++index) {
        const BlockList& list = settings.lists[index];
        count_block_list(index, static_cast<std::size_t>(results[index]));
        summary += " " + list.zone + "=" +
                   std::string(figure_names::block_list_results[static_cast<std::size_t>(results[index])]);
        if (results[index] != BlockListResult::listed) continue;
        decision.listings.push_back({list.zone, list.weight});
        decision.sum += list.weight;
    }
    debug_log1("DNS block lists for %s:%s, sum %d", client_ip.c_str(), summary.c_str(), decision.sum);
    if (!settings.threshold || decision.sum < *settings.threshold) return decision;
    decision.refused = true;
    const BlockListing* heaviest = &decision.listings.front();
    for (const BlockListing& listing : decision.listings)
        if (listing.weight > heaviest->weight) heaviest = &listing;
    decision.refusing_zone = heaviest->zone;
    return decision;
}

std::vector<std::string> block_list_log_items(const std::vector<BlockListing>& listings) {
    std::vector<std::string> items;
    if (listings.empty()) return items;
    int sum = 0;
    for (const BlockListing& listing : listings) {
        items.push_back(listing.zone + ":" + std::to_string(listing.weight));
        sum += listing.weight;
    }
    items.push_back("sum:" + std::to_string(sum));
    return items;
}

}  // namespace tarnwick
