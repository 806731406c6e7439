#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace tarnwick {

// Builds the gateway header, installs the time-out handler and serves
// connections on the listeners for ever (the IPv6 one -1 when there is
// none), and the figures' HTTP clients on status_listener when it is one.
[[noreturn]] void run_daemon(int listener, int ipv6_listener, UniqueFd status_listener = UniqueFd());

// The listening socket on port 25, or -1 with the failed step in failed_step
// (when given) and errno set by it.
int proxy_bind(const char** failed_step = nullptr);

// The listening socket on port 25 for IPv6 (IPv6 only), or -1 when the
// appliance has no IPv6: the proxy then serves IPv4 alone.
int proxy_bind_ipv6();

// The next connection, or -1; its client's address in peer when one is given.
int proxy_accept(int listener, sockaddr_storage* peer = nullptr);

// Removes every spool file that a finished child left.
void remove_child_spool_files(const char* spool_dir, pid_t child);

// The SIGALRM handler: removes the spool file being captured and ends the child.
void on_alarm(int signal);

}  // namespace tarnwick
