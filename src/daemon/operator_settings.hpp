#pragma once

// The operator's own settings under /etc/tarnwick/, apart from the policy
// folder that the appliance's management interface writes. Read once at
// start-up, like the trace flags.
namespace tarnwick {

void read_operator_settings();
void read_operator_settings_from(const char* unscanned_mail_file);

}  // namespace tarnwick
