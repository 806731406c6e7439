#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
// The few calls whose meaning depends on the kernel the proxy runs on.
namespace tarnwick::platform {

// Where the client really wanted to go before the firewall redirected it:
// the IPv4 query on an IPv4 connection, the IPv6 query on an IPv6 one.
// Returns 0 and fills destination, or -1.
int original_destination(int client_socket, sockaddr_storage& destination);

// Hands the client's address to the appliance kernel for an outgoing
// connection (socket option 32 at the socket level), before it connects. On
// a stock kernel that option forces the send-buffer size, so unless the
// build targets the appliance kernel this does nothing. The option needs
// CAP_NET_ADMIN when it is set; the result is never examined.
void hand_client_address(int server_socket, in_addr client_address);
// Whether that option is issued at all.
bool hands_client_address();

// Makes an outgoing socket come from another host's address (the client's,
// port 0 for any) on a stock kernel: a transparent socket (IP_TRANSPARENT,
// IPV6_TRANSPARENT) bound to that address and a free port of it, for good:
// no later bind, not even after a failed connect, moves it to another
// address. Setting the option needs CAP_NET_ADMIN; the connect that follows
// needs none, whichever process holds the socket by then. The answers reach
// it only where the appliance routes them to itself. False, with errno set,
// when the kernel refused a step.
bool bind_transparent_source(int socket, const sockaddr* source, socklen_t length);

// True when the descriptor becomes readable (or fails) within the time
// given; false when the time passes quietly.
bool readable_within(int fd, int milliseconds);

// Sets the name the process is listed under (at most 15 characters kept).
void set_process_name(const char* name);

// Hardware address of a network interface (the query of an ordinary
// datagram socket, which needs no privilege).
// Returns 0 and fills the six bytes, or -1 leaving them unchanged.
int interface_hw_addr(const char* interface_name, unsigned char (&hw_addr)[6]);

}  // namespace tarnwick::platform
