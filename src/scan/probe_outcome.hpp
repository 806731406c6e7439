#pragma once
#include <string_view>

// What a call-back came to, and what the replies of the sender's server to
// the probe's MAIL and RCPT mean.
namespace tarnwick {

enum class ProbeOutcome {
    accepted,    // the server took the probe's MAIL and the sender (2xx, 2xx): kept for the next mails
    refused,     // it took the probe's MAIL and refused the sender (2xx, 5xx): kept for the next mails
    temporary,   // it took the probe's MAIL and gave any other reply to the sender, 4xx above all: counts as taken, kept for no mail
    unanswered,  // no server reached, a reply lost, or the probe's MAIL not taken: counts as refused, kept for no mail
    not_made,    // no probe was to be made (the appliance's own address, the domain's probes for this minute used up)
    unusable,    // no sender to probe, or one that cannot be written in a command: counts as refused
};

// A sender is refused only when its server took the probe's MAIL and then
// refused the sender as a recipient. A reply to RCPT after a MAIL that was
// not taken says nothing of the sender ("503 need MAIL" least of all), and
// whoever sends a mail chooses the probe's MAIL address: the mail's first
// recipient. Each reply is its final line.
ProbeOutcome outcome_of_replies(std::string_view mail_reply, std::string_view rcpt_reply);

// The score's reading: 0 (taken, or nothing to say) or -1 (refused, or no answer).
int result_of(ProbeOutcome outcome);

// Whether the server's word is kept for the sender's next mails.
bool is_kept(ProbeOutcome outcome);

const char* outcome_name(ProbeOutcome outcome);

}  // namespace tarnwick
