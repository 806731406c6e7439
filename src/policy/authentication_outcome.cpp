#include "policy/authentication_outcome.hpp"

#include <array>
#include <utility>

namespace tarnwick {

namespace {

constexpr std::array<std::pair<AuthResult, const char*>, 8> result_names{{
    {AuthResult::none, "none"},
    {AuthResult::pass, "pass"},
    {AuthResult::fail, "fail"},
    {AuthResult::softfail, "softfail"},
    {AuthResult::neutral, "neutral"},
    {AuthResult::policy, "policy"},
    {AuthResult::temperror, "temperror"},
    {AuthResult::permerror, "permerror"},
}};

}  // namespace

const char* auth_result_name(AuthResult result) {
    for (const auto& [value, name] : result_names)
        if (value == result) return name;
    return "none";
}

std::optional<AuthResult> auth_result_named(std::string_view name) {
    for (const auto& [value, text] : result_names)
        if (name == text) return value;
    return std::nullopt;
}

const char* dmarc_policy_name(DmarcPolicy policy) {
    switch (policy) {
        case DmarcPolicy::none: return "none";
        case DmarcPolicy::quarantine: return "quarantine";
        case DmarcPolicy::reject: return "reject";
        case DmarcPolicy::unspecified: break;
    }
    return "";
}

}  // namespace tarnwick
