#include "policy/dotted_quad.hpp"

#include <arpa/inet.h>

namespace tarnwick {

namespace {
constexpr int quad_parts = 4;
constexpr std::size_t max_part_digits = 3;
constexpr unsigned max_part_value = 255;
constexpr unsigned bits_per_part = 8;
}  // namespace

std::optional<std::uint32_t> read_dotted_quad(std::string_view text) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < quad_parts; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
        unsigned number = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < max_part_digits) {
            number = number * 10 + static_cast<unsigned>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || number > max_part_value) return std::nullopt;
        value = (value << bits_per_part) | number;
    }
    if (at != text.size()) return std::nullopt;
    return htonl(value);
}

}  // namespace tarnwick
