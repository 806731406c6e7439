#pragma once
#include "disposition/verdict_marks.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// Sends DATA and everything captured so far to the real server, the first
// Subject line tagged with the oversize tag when one is set. 1 when the
// server took DATA and the lines were sent, 0 otherwise (nothing is sent
// after a refused DATA). With client_marks (the verdict in header lines) the
// Subject is left alone, an oversized mail gets its unscanned mark first and
// the client's own marks are left out of the header (the filter goes on
// with the lines that follow).
int resend_spool(int server, const SessionPolicy& record, MarkFilter* client_marks = nullptr);

}  // namespace tarnwick
