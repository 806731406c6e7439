#pragma once
#include <cstddef>

#include "policy/session_policy.hpp"

namespace tarnwick {

// Calls back the mail server of the sender's domain as if about to send a
// mail to the sender, on behalf of the mail's first recipient: 0 when that
// server did not refuse the sender, -1 on a refusal or any failure to get
// that far. failed, when given, tells a failure to get an answer (no
// server reached, a reply lost) from a refusal.
int checkSenderAccount(const SessionPolicy& record, bool* failed = nullptr);

// Reads a reply up to its first line that is not a continuation line; 0, or
// -1 when reading failed.
int read_probe_reply(int socket, char* buffer, std::size_t size);

}  // namespace tarnwick
