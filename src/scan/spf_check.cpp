#include "scan/spf_check.hpp"

namespace tarnwick {

AuthResult spf_check_host(DnsSource&, const std::string&, std::string_view, std::string_view, std::string_view) {
    return AuthResult::none;
}

SpfOutcome check_spf(DnsSource&, const std::string&, const std::optional<std::string>&, const std::string&) {
    return {};
}

}  // namespace tarnwick
