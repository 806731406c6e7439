#pragma once
#include "platform/child_answer.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// The sender checks of one captured mail (SPF, DKIM, DMARC), run in a child
// process from the final dot on, while the scanners work; their outcome is
// taken when the verdict needs it.
class SenderAuthentication {
public:
    // Starts the checks when they are on and the client may not relay.
    void start(const SessionPolicy& record);
    // The outcome into record.authentication, waited for within the checks'
    // bound (every check not done by then is a temperror). Once per mail;
    // later calls do nothing.
    void finish(SessionPolicy& record);

private:
    platform::ChildAnswer child_;
    bool started_ = false;
};

}  // namespace tarnwick
