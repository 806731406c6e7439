/*
 * Stores a text cut to its field's capacity less one.
 */
#include "policy/session_policy.hpp"

namespace tarnwick {

void set_text(std::string& field, std::string_view value, std::size_t capacity) {
    field.assign(value.substr(0, capacity - 1));
}

}  // namespace tarnwick
