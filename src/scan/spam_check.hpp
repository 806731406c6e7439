#pragma once
#include "policy/session_policy.hpp"

namespace tarnwick {

// The spam score of a clean captured mail. Scoring (spamd, Bayes, checksums,
// sender verification and the verdict rules) is not built yet: the mail keeps
// is_spam 0.
int check_spam(SessionPolicy& record);

}  // namespace tarnwick
