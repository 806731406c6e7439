// Arbitrary bytes as a client hello's supported_groups and key_share bodies.
// Properties: the reader stays inside both bodies, and it asks a client for
// a fast group only when the client's own list names one and the body of
// that list is whole.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/tls_groups.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t split = std::min<std::size_t>(data[0], size - 1);
    // Copies of their own, so that a read past either body is caught.
    const std::vector<unsigned char> groups(data + 1, data + 1 + split);
    const std::vector<unsigned char> shares(data + 1 + split, data + size);
    if (!tarnwick::should_ask_for_fast_group(groups, shares)) return 0;
    if (groups.size() < 2 || ((groups[0] << 8) | groups[1]) != static_cast<int>(groups.size() - 2)) std::abort();
    bool fast = false;
    for (std::size_t at = 2; at + 1 < groups.size(); at += 2)
        fast = fast || tarnwick::is_fast_group(static_cast<std::uint16_t>(groups[at] << 8 | groups[at + 1]));
    if (!fast || shares.empty()) std::abort();
    return 0;
}
