#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

// An IPv4 address or mask written as a dotted quad: exactly four decimal
// numbers of 0 to 255 (one to three digits each) joined by single dots, and
// nothing else. The C library's readers also take "0", "24" or "255.255.255"
// (as 0.0.0.0, 0.0.0.24 and 255.255.0.255): as relay masks those would open
// relaying to a quarter or all of the internet. The value is in network byte
// order, as the socket calls give it; none for any other text.
std::optional<std::uint32_t> read_dotted_quad(std::string_view text);

}  // namespace tarnwick
