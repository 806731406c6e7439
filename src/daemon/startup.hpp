#pragma once
#include <sys/types.h>

namespace tarnwick {

// Empties the spool directory and makes it anew: a real directory owned by
// the service account the sessions run as, readable by the scanners. 0, or
// -1 when it is not.
int reset_spool_directory(const char* dir, uid_t owner, gid_t group);

// Turns the launcher into the detached daemon: the launcher exits, the
// daemon leads its own session with its standard streams on /dev/null.
// Returns in the daemon only; -1 when the fork failed.
int become_daemon();

}  // namespace tarnwick
