#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// A hash keyed with a secret (SipHash-2-4): whoever does not know the secret
// cannot tell which texts share a value, so no sender can choose texts that
// fall on another sender's place in a table.
namespace tarnwick {

struct HashSecret {
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    // A secret of the kernel's random bytes; none when the kernel gives none.
    static std::optional<HashSecret> from_kernel();
};

std::uint64_t keyed_hash(const HashSecret& secret, std::string_view bytes);

}  // namespace tarnwick
