/*
 * Turns client addresses and DNS address data into one SpfAddress form, compares them by prefix,
 * and writes them out as SPF macros and reverse lookups need them. Text parsing hands IPv6 results
 * on to the byte reader, so an IPv4-mapped address ends up as plain IPv4 whichever way it came in.
 * The functions keep no state between calls.
 */
#include "scan/spf_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tarnwick {

namespace {

constexpr std::size_t v4_size = 4;
constexpr std::size_t v6_size = 16;
constexpr std::size_t mapped_prefix = 12;  // ::ffff: before the IPv4 address
constexpr unsigned char mapped_marks[mapped_prefix] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int bits_per_byte = 8;
constexpr char nibble_digits[] = "0123456789abcdef";

}  // namespace

std::optional<SpfAddress> spf_address_from_text(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    SpfAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
    unsigned char v6[v6_size];
    if (inet_pton(AF_INET6, copy.c_str(), v6) != 1) return std::nullopt;
    return spf_address_from_bytes(std::string_view(reinterpret_cast<const char*>(v6), v6_size));
}

std::optional<SpfAddress> spf_address_from_bytes(std::string_view bytes) {
    SpfAddress address;
    if (bytes.size() == v4_size) {
        // The other twelve bytes stay zero, so two equal IPv4 addresses are also equal over the
        // whole array.
        std::memcpy(address.bytes.data(), bytes.data(), v4_size);
        return address;
    }
    if (bytes.size() != v6_size) return std::nullopt;
    if (std::memcmp(bytes.data(), mapped_marks, mapped_prefix) == 0) {
        std::memcpy(address.bytes.data(), bytes.data() + mapped_prefix, v4_size);
        return address;
    }
    address.v4 = false;
    std::memcpy(address.bytes.data(), bytes.data(), v6_size);
    return address;
}

bool spf_address_within(const SpfAddress& address, const SpfAddress& network, int prefix_bits) {
    if (address.v4 != network.v4) return false;
    const int total = static_cast<int>(address.size()) * bits_per_byte;
    // A prefix outside the family's range is clamped, which keeps the byte index below within the
    // address.
    const int bits = std::clamp(prefix_bits, 0, total);
    const int whole = bits / bits_per_byte;
    if (std::memcmp(address.bytes.data(), network.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = bits % bits_per_byte;
    // Returning here also keeps a full-length prefix from reading past the end: for IPv6 /128,
    // whole is 16, one beyond the last byte.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (bits_per_byte - rest));
    return (address.bytes[static_cast<std::size_t>(whole)] & mask) == (network.bytes[static_cast<std::size_t>(whole)] & mask);
}

std::string spf_address_dotted(const SpfAddress& address) {
    if (address.v4) return spf_address_text(address);
    std::string out;
    for (std::size_t index = 0; index < v6_size; ++index) {
        if (index) out += '.';
        // High nibble first, in reading order: 2001:db8::1 begins "2.0.0.1.0.d.b.8".
        out += nibble_digits[address.bytes[index] >> 4];
        out += '.';
        out += nibble_digits[address.bytes[index] & 0x0f];
    }
    return out;
}

std::string spf_address_text(const SpfAddress& address) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

std::string spf_reverse_name(const SpfAddress& address) {
    std::string out;
    if (address.v4) {
        for (std::size_t index = v4_size; index-- > 0;) out += std::to_string(address.bytes[index]) + ".";
        return out + "in-addr.arpa";
    }
    for (std::size_t index = v6_size; index-- > 0;) {
        // Low nibble first, since the whole sequence of nibbles is reversed, not just the bytes.
        out += nibble_digits[address.bytes[index] & 0x0f];
        out += '.';
        out += nibble_digits[address.bytes[index] >> 4];
        out += '.';
    }
    return out + "ip6.arpa";
}

}  // namespace tarnwick
