#include "session/block_list_setting.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/limits.hpp"
#include "policy/dotted_quad.hpp"

namespace tarnwick {

namespace {

constexpr std::uint32_t loopback_network = 0x7f000000;  // 127.0.0.0/8
constexpr std::uint32_t loopback_mask = 0xff000000;
constexpr std::uint32_t refusal_network = 0x7fffff00;   // 127.255.255.0/24
constexpr std::uint32_t refusal_mask = 0xffffff00;
// The longest name a list is asked for: an IPv6 client's 32 digits and their dots, then the zone.
constexpr std::size_t reversed_v6_length = 64;
constexpr std::size_t shown_line = 80;

BlockListSettings own_settings;

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

std::optional<int> read_number(std::string_view word) {
    int value = 0;
    if (word.empty() || word.size() > 4) return std::nullopt;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || value < 0 || value > limits::block_list_weight)
        return std::nullopt;
    return value;
}

bool is_label(std::string_view label) {
    if (label.empty() || label.size() > limits::dns_label || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// A zone: a domain name of at least two labels, short enough that an IPv6
// client's name under it is still a domain name.
std::optional<std::string> read_zone(std::string_view word) {
    if (!word.empty() && word.back() == '.') word.remove_suffix(1);
    if (word.size() + 1 + reversed_v6_length > limits::dns_name) return std::nullopt;
    std::size_t labels = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = word.find('.', start);
        if (!is_label(word.substr(start, dot == std::string_view::npos ? dot : dot - start))) return std::nullopt;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return std::nullopt;
    std::string zone(word);
    for (char& c : zone) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return zone;
}

std::optional<std::uint32_t> read_code(std::string_view word) {
    const auto value = read_dotted_quad(word);
    if (!value) return std::nullopt;
    const std::uint32_t address = ntohl(*value);
    if ((address & loopback_mask) != loopback_network) return std::nullopt;
    return address;
}

// "A,B-C,...": each an address or a range of 127.0.0.0/8.
std::optional<std::vector<CodeRange>> read_codes(std::string_view word) {
    std::vector<CodeRange> codes;
    for (std::size_t start = 0;;) {
        const std::size_t comma = word.find(',', start);
        const std::string_view item = word.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const std::size_t dash = item.find('-');
        const auto first = read_code(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : read_code(item.substr(dash + 1));
        if (!first || !last || *first > *last || codes.size() >= limits::block_list_code_ranges) return std::nullopt;
        codes.push_back({*first, *last});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return codes;
}

// Why a list line is not used; empty when it was taken.
std::string take_list_line(const std::vector<std::string_view>& words, BlockListSettings& settings) {
    if (words.size() < 2 || words.size() > 3) return "is not ZONE WEIGHT [CODES]";
    const auto zone = read_zone(words[0]);
    if (!zone) return "names no zone (a domain name of two labels or more)";
    const auto weight = read_number(words[1]);
    if (!weight) return "has no weight of 0 to " + std::to_string(limits::block_list_weight);
    BlockList list{*zone, *weight, {}};
    if (words.size() == 3) {
        auto codes = read_codes(words[2]);
        if (!codes) return "has codes that are not addresses or FIRST-LAST ranges within 127.0.0.0/8";
        list.codes = std::move(*codes);
    }
    if (std::any_of(settings.lists.begin(), settings.lists.end(), [&](const BlockList& l) { return l.zone == *zone; }))
        return "names a zone named before";
    if (settings.lists.size() >= limits::block_lists)
        return "is beyond the " + std::to_string(limits::block_lists) + " lists that are asked";
    settings.lists.push_back(std::move(list));
    return {};
}

bool among_codes(const BlockList& list, std::uint32_t address) {
    if (list.codes.empty()) return (address & loopback_mask) == loopback_network;
    return std::any_of(list.codes.begin(), list.codes.end(),
                       [&](const CodeRange& range) { return address >= range.first && address <= range.last; });
}

}  // namespace

BlockListSettings read_block_list_settings(std::string_view text, const char* file,
                                           std::vector<std::string>& problems) {
    BlockListSettings settings;
    int number = 0;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty() || words[0].front() == '#') continue;
        std::string why;
        if (words[0] == "threshold") {
            const auto threshold = words.size() == 2 ? read_number(words[1]) : std::nullopt;
            if (!threshold || *threshold == 0) why = "is not threshold 1 to " + std::to_string(limits::block_list_weight);
            else if (settings.threshold) why = "sets the threshold a second time";
            else settings.threshold = threshold;
        } else {
            why = take_list_line(words, settings);
        }
        if (why.empty()) continue;
        std::string shown(line.substr(0, shown_line));
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < ' ' || c == '"') c = '?';
        problems.push_back(std::string(file) + " line " + std::to_string(number) + " \"" + shown + "\" " + why +
                           ": not used");
    }
    return settings;
}

std::vector<std::string> read_block_lists_from(const char* file) {
    std::vector<std::string> problems;
    own_settings = {};
    std::ifstream input(file, std::ios::binary);
    if (!input) return problems;  // no setting: no lists
    std::ostringstream text;
    text << input.rdbuf();
    own_settings = read_block_list_settings(text.str(), file, problems);
    if (own_settings.lists.empty() && own_settings.threshold)
        problems.push_back(std::string(file) + " sets a threshold but names no list: no list is asked");
    return problems;
}

const BlockListSettings& block_list_settings() { return own_settings; }

BlockListResult judge_block_list_answer(const BlockList& list, const BlockListReply& reply) {
    switch (reply.kind) {
        case BlockListReplyKind::timed_out: return BlockListResult::timeout;
        case BlockListReplyKind::failed: return BlockListResult::error;
        case BlockListReplyKind::no_such_name: return BlockListResult::clean;
        case BlockListReplyKind::addresses: break;
    }
    if (reply.addresses.empty()) return BlockListResult::error;
    for (const std::uint32_t address : reply.addresses) {
        if ((address & refusal_mask) == refusal_network) return BlockListResult::error;
        if (!among_codes(list, address)) return BlockListResult::error;
    }
    return BlockListResult::listed;
}

}  // namespace tarnwick
