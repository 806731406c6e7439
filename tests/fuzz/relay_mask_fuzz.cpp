// Arbitrary relay lines (address and mask texts) against clients. Property: a
// line never lets a client relay that its dotted form would not: only texts
// of four decimal numbers of 0 to 255 have their value, any other counts as
// 255.255.255.255 (so a mask of another form matches the address alone).
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "policy/relay_control.hpp"

namespace {

// Four decimal numbers of 0 to 255, one to three digits each, joined by dots.
bool reference_quad(const std::string& text, std::uint32_t& value) {
    unsigned parts[4];
    int used = -1;
    if (text.size() > 15 || std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &parts[3],
                                        &used) != 4 ||
        used != static_cast<int>(text.size()))
        return false;
    for (const char c : text)
        if (c != '.' && (c < '0' || c > '9')) return false;
    value = 0;
    for (const unsigned part : parts) {
        if (part > 255) return false;
        value = (value << 8) | part;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t client_value = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                       (std::uint32_t{data[2]} << 8) | data[3];
    in_addr client_address{htonl(client_value)};
    char client[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &client_address, client, sizeof client);
    const std::string rest(fuzz::bytes_of(data + 4, size - 4));
    const auto split = rest.find('\n');
    tarnwick::RelayIp entry;
    entry.address = rest.substr(0, split).c_str();
    entry.mask = split == std::string::npos ? std::string() : rest.substr(split + 1).c_str();
    const int matched = tarnwick::relay_ip_match(client, entry);
    if (matched != 0 && matched != 1) std::abort();
    // A text that is no dotted quad stands for 255.255.255.255: a mask of
    // that kind matches the address alone.
    std::uint32_t net = 0, mask = 0;
    if (!reference_quad(entry.address, net)) net = 0xffffffffu;
    if (!reference_quad(entry.mask, mask)) mask = 0xffffffffu;
    if (matched != ((net & mask) == (client_value & mask) ? 1 : 0)) std::abort();
    return 0;
}
