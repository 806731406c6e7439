#pragma once
#include "policy/session_policy.hpp"

namespace tarnwick {

// The spam verdict of a clean captured mail: spamd's score and rules, the
// Bayes classifier, +20 for a checksum the clearinghouse calls bulk, +15 when
// the sender's own server refuses the sender, then the list and rule
// overrides. 0 when a verdict was given, -1 when the spamd step failed (the
// mail then has no spam verdict).
int check_spam(SessionPolicy& record);

}  // namespace tarnwick
