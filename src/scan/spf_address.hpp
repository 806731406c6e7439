#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The client's address as SPF reads it: IPv4 or IPv6, an IPv4-mapped IPv6
// address being the IPv4 address it carries.
namespace tarnwick {

struct SpfAddress {
    bool v4 = true;
    std::array<unsigned char, 16> bytes{};  // network order; IPv4 in the first 4
    std::size_t size() const { return v4 ? 4 : 16; }
};

std::optional<SpfAddress> spf_address_from_text(std::string_view text);
// An address of DNS (4 or 16 bytes) in the same form; nothing for another length.
std::optional<SpfAddress> spf_address_from_bytes(std::string_view bytes);

// Whether address lies in network/prefix_bits; both of one family.
bool spf_address_within(const SpfAddress& address, const SpfAddress& network, int prefix_bits);

// The "i" macro's form: a dotted quad, or 32 dotted lower-case nibbles.
std::string spf_address_dotted(const SpfAddress& address);
// The "c" macro's form: as the address is usually written.
std::string spf_address_text(const SpfAddress& address);
// The name its PTR records are under (in-addr.arpa or ip6.arpa).
std::string spf_reverse_name(const SpfAddress& address);

}  // namespace tarnwick
