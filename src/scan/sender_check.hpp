#pragma once
#include <cstddef>

#include <string>

#include "policy/session_policy.hpp"
#include "scan/probe_outcome.hpp"

namespace tarnwick {

// Calls back the mail server of the sender's domain as if about to send a
// mail to the sender, on behalf of the mail's first recipient: 0 when that
// server did not refuse the sender, -1 on a refusal or any failure to get
// that far. failed, when given, tells a failure to get an answer (no
// server reached, a reply lost) from a refusal.
int checkSenderAccount(const SessionPolicy& record, bool* failed = nullptr);

// The probe's dialogue with a sender's server on a connection made to it,
// from its greeting to QUIT: HELO in the recipient's domain's name, MAIL
// FROM the recipient, RCPT TO the sender.
ProbeOutcome probe_dialogue(int server, const std::string& helo_domain, const std::string& recipient,
                            const std::string& sender);

// Reads a reply up to its first line that is not a continuation line; 0, or
// -1 when reading failed.
int read_probe_reply(int socket, char* buffer, std::size_t size);

}  // namespace tarnwick
