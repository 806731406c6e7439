#include "disposition/authentication_results_line.hpp"

namespace tarnwick {

std::vector<std::string> authentication_results_lines(std::string_view, const AuthenticationOutcome&) { return {}; }

bool claims_authserv_id(std::string_view, std::string_view) { return false; }

}  // namespace tarnwick
