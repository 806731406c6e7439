#pragma once
#include <string>
#include <vector>

#include "disposition/quarantine_record.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// The outcome of one release: accepted only when every server took the mail
// at its end of data; reply is the refusal (or the last acceptance) to show.
struct ReleaseOutcome {
    bool accepted = false;
    std::string reply;
};

// Delivers a held copy, as the client sent it, from its sender to the
// recipients given: through each recipient's relay domain server of the
// policy, or that domain's mail exchangers; with STARTTLS where the server
// leg's setting says so and the server offers it. A recipient refused by a
// server fails the release.
ReleaseOutcome release_copy(const std::string& copy_path, const QuarantineRecord& record,
                            const std::vector<std::string>& recipients, const std::vector<RelayDomain>& relay_domains);

}  // namespace tarnwick
