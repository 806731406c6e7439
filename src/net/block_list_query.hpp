#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The questions of the DNS block lists about one client: the client's
// address as the lists hold it, and every list asked at once within one
// bound, on one socket per address family to the system resolver's name
// servers, each answer taken only when its id and its question are those of
// a question asked.
namespace tarnwick {

// The name under which a list holds an address: an IPv4 address's four
// numbers in reverse order ("192.0.2.1": "1.2.0.192"), an IPv6 address's 32
// hexadecimal digits in reverse order, lower case, joined by dots (an
// IPv4-mapped IPv6 address as its IPv4 address); empty when the text is no
// address.
std::string reversed_address_name(std::string_view address);

enum class BlockListReplyKind {
    addresses,     // the name has A records
    no_such_name,  // NXDOMAIN, or the name without A records
    failed,        // SERVFAIL, REFUSED, a truncated or malformed reply
    timed_out,     // no answer within the bound
};

struct BlockListReply {
    BlockListReplyKind kind = BlockListReplyKind::timed_out;
    std::vector<std::uint32_t> addresses;  // the A records, in host order
    // Seconds the answer may be kept: the least TTL of its A records, or for
    // no such name the zone's negative TTL (the SOA record's, the lesser of
    // its TTL and its minimum); -1 when the reply gives none.
    long ttl = -1;
};

// What one reply to an A question about name says.
BlockListReply read_block_list_reply(const unsigned char* reply, std::size_t length, std::string_view name);

// Asks for the A records of every name at once and returns a reply for
// each, in order, once every one is answered or bound_milliseconds have
// passed (the unanswered ones then timed_out); the questions still
// unanswered after resend_milliseconds go out once more.
std::vector<BlockListReply> ask_all_at_once(const std::vector<std::string>& names, int bound_milliseconds,
                                            int resend_milliseconds);

// Reads the resolver's name servers (/etc/resolv.conf) for the questions
// above: the daemon does it once at start, before any session is forked.
void prepare_block_list_questions();

}  // namespace tarnwick
