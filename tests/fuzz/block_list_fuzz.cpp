// The DNS block lists' setting reader and the judging of their answers.
// The input is a setting's text, a 0x00 byte, then bytes read both as a DNS
// reply to each list's question and as a row of 4-byte answer addresses.
// Properties: the reader keeps at most limits::block_lists lists, each a
// lower-case zone of letters, digits, "-", "_" and dots, a weight of 0 to
// limits::block_list_weight and codes within 127.0.0.0/8; and an answer
// counts as a listing only when every address in it lies among the list's
// codes (without codes: in 127.0.0.0/8) and none in 127.255.255.0/24.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "net/block_list_query.hpp"
#include "session/block_list_setting.hpp"

namespace {

using tarnwick::BlockList;
using tarnwick::BlockListReply;
using tarnwick::BlockListResult;

bool counts(const BlockList& list, std::uint32_t address) {
    if ((address & 0xffffff00u) == 0x7fffff00u) return false;
    if (list.codes.empty()) return (address >> 24) == 127;
    for (const auto& range : list.codes)
        if (address >= range.first && address <= range.last) return true;
    return false;
}

void check_listing(const BlockList& list, const BlockListReply& reply) {
    const BlockListResult result = tarnwick::judge_block_list_answer(list, reply);
    if (result != BlockListResult::listed) return;
    if (reply.kind != tarnwick::BlockListReplyKind::addresses || reply.addresses.empty()) std::abort();
    for (const std::uint32_t address : reply.addresses)
        if (!counts(list, address)) std::abort();
}

void check_list(const BlockList& list) {
    if (list.zone.empty() || list.zone.size() > tarnwick::limits::dns_name) std::abort();
    for (const char c : list.zone)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) std::abort();
    if (list.weight < 0 || list.weight > tarnwick::limits::block_list_weight) std::abort();
    for (const auto& range : list.codes)
        if ((range.first >> 24) != 127 || (range.last >> 24) != 127 || range.first > range.last) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);
    const std::string_view rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    std::vector<std::string> problems;
    tarnwick::BlockListSettings settings = tarnwick::read_block_list_settings(text, "dnsbl", problems);
    if (settings.lists.size() > tarnwick::limits::block_lists) std::abort();
    if (settings.threshold && (*settings.threshold < 1 || *settings.threshold > tarnwick::limits::block_list_weight))
        std::abort();
    // A list of the fuzzer's codes beside the setting's, so that every input judges some answer.
    settings.lists.push_back({"any.example.org", 1, {}});
    BlockListReply row;
    row.kind = tarnwick::BlockListReplyKind::addresses;
    for (std::size_t at = 0; at + 4 <= rest.size(); at += 4)
        row.addresses.push_back(static_cast<std::uint32_t>(static_cast<unsigned char>(rest[at])) << 24 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(rest[at + 1])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(rest[at + 2])) << 8 |
                                static_cast<unsigned char>(rest[at + 3]));
    for (const BlockList& list : settings.lists) {
        check_list(list);
        check_listing(list, row);
        const std::string name = "2.0.0.127." + list.zone;
        const BlockListReply reply =
            tarnwick::read_block_list_reply(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), name);
        check_listing(list, reply);
    }
    return 0;
}
