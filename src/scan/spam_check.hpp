#pragma once
#include "policy/session_policy.hpp"
#include "scan/sender_authentication.hpp"

namespace tarnwick {

// The spam verdict of a clean captured mail: spamd's score and rules, the
// Bayes classifier, +20 for a checksum the clearinghouse calls bulk, +15 when
// the sender's own server refuses the sender, the points of a failed SPF or
// DMARC check (the sender checks' outcome is taken once spamd has answered),
// then the list and rule overrides. 0 when a verdict was given, -1 when the
// spamd step failed (the mail then has no spam verdict).
int check_spam(SessionPolicy& record, SenderAuthentication& authentication);

}  // namespace tarnwick
