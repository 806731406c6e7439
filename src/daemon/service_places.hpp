#pragma once
#include <string>
#include <vector>

#include "platform/privileges.hpp"

namespace tarnwick {

// What the sessions write outside the spool folder, made ready for the
// service account while the daemon is still root: the event queue (made
// with the account's group when it is not there yet), the quarantine's
// records root beside the quarantine root (made for the account's group),
// and a check that the quarantine and training folders let the account write. A line for each
// place the account cannot use.
std::vector<std::string> prepare_service_places(const platform::ServiceAccount& account);

}  // namespace tarnwick
