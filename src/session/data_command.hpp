#pragma once
#include "policy/session_policy.hpp"

namespace tarnwick {

// Sends DATA and everything captured so far to the real server, the first
// Subject line tagged with the oversize tag when one is set. 1 when the
// server took DATA and the lines were sent, 0 otherwise (nothing is sent
// after a refused DATA).
int resend_spool(int server, const SessionPolicy& record);

}  // namespace tarnwick
