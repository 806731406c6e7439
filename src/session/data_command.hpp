#pragma once
#include "disposition/mail_to_server.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// Sends DATA and everything captured so far to the real server through out
// (which goes on with the lines that follow), the first Subject field tagged
// with the oversize tag when one is set. 1 when the server took DATA and the
// lines were sent, 0 otherwise (nothing is sent after a refused DATA). With
// marks_in_header (the verdict in header lines) the Subject is left alone,
// an oversized mail gets its unscanned mark at the top and the client's own
// marks are left out of the header.
int resend_spool(int server, const SessionPolicy& record, MailToServer& out, bool marks_in_header = false);

}  // namespace tarnwick
