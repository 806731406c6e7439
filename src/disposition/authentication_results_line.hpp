#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "policy/authentication_outcome.hpp"

// The one Authentication-Results field the proxy puts at the top of a
// checked mail, and the test for the client's own fields that claim the
// proxy's authserv-id (which are removed, so no sender can vouch for itself
// under the proxy's name).
namespace tarnwick {

inline constexpr std::string_view authentication_results_field = "Authentication-Results";

// The field's lines, folded before 78 columns, without line ends:
// "Authentication-Results: ID;" then "spf=... smtp.mailfrom=...",
// "dkim=... header.d=... header.s=..." for each signature (dkim=none for
// none), "dmarc=... header.from=...".
std::vector<std::string> authentication_results_lines(std::string_view authserv_id,
                                                      const AuthenticationOutcome& outcome);

// Whether a header line (as the server reads it) begins an
// Authentication-Results field whose authserv-id is authserv_id (names and
// ids compared without regard to case, blanks allowed before the colon).
bool claims_authserv_id(std::string_view line, std::string_view authserv_id);

// Whether a header line begins an Authentication-Results field whose
// authserv-id is not on that line (the line ends in the comments before it,
// or in its quotes, or right after the colon): its id is on a continuation
// line, which a filter that judges each field by its first line cannot see.
bool hides_authserv_id(std::string_view line);

}  // namespace tarnwick
