#include "net/tls_groups.hpp"

#include <optional>
#include <vector>

namespace tarnwick {

namespace {

constexpr std::uint16_t x25519 = 0x001d;
constexpr std::uint16_t secp256r1 = 0x0017;

std::uint16_t two_bytes(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// A vector of 2-byte length and 2-byte entries.
std::optional<std::vector<std::uint16_t>> group_list(std::span<const unsigned char> body) {
    if (body.size() < 2 || two_bytes(body, 0) != body.size() - 2 || body.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint16_t> groups;
    for (std::size_t at = 2; at < body.size(); at += 2) groups.push_back(two_bytes(body, at));
    return groups;
}

// The groups of the shares, in the client's order: 2-byte length, then
// entries of a group, a 2-byte length and that many bytes of key.
std::optional<std::vector<std::uint16_t>> share_groups(std::span<const unsigned char> body) {
    if (body.size() < 2 || two_bytes(body, 0) != body.size() - 2) return std::nullopt;
    std::vector<std::uint16_t> groups;
    for (std::size_t at = 2; at < body.size();) {
        if (body.size() - at < 4) return std::nullopt;
        const std::size_t key_length = two_bytes(body, at + 2);
        if (body.size() - at - 4 < key_length) return std::nullopt;
        groups.push_back(two_bytes(body, at));
        at += 4 + key_length;
    }
    return groups;
}

}  // namespace

bool is_fast_group(std::uint16_t group) { return group == x25519 || group == secp256r1; }

bool should_ask_for_fast_group(std::span<const unsigned char> supported_groups,
                               std::span<const unsigned char> key_share) {
    const auto supported = group_list(supported_groups);
    if (!supported) return false;
    bool lists_fast = false;
    for (const std::uint16_t group : *supported) lists_fast = lists_fast || is_fast_group(group);
    if (!lists_fast) return false;
    if (key_share.empty()) return false;  // before TLS 1.3 the server's order decides
    const auto shares = share_groups(key_share);
    if (!shares) return false;
    // The first share for a group the proxy accepts at all is the one taken:
    // the proxy accepts every group the client could list first.
    return shares->empty() || !is_fast_group(shares->front());
}

}  // namespace tarnwick
