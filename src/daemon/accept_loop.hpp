#pragma once
#include <sys/types.h>

namespace tarnwick {

// Builds the gateway header, opens the system log, creates the listener,
// installs the time-out handler and serves connections for ever. Returns only
// when the listener cannot be created.
void run_daemon();

// The listening socket on port 25, or -1.
int proxy_bind();

// The next connection, or -1.
int proxy_accept(int listener);

// Removes every spool file that a finished child left.
void remove_child_spool_files(const char* spool_dir, pid_t child);

// The SIGALRM handler: removes the spool file being captured and ends the child.
void on_alarm(int signal);

}  // namespace tarnwick
