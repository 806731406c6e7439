#include "platform/kernel_facilities.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <linux/netfilter_ipv4.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

namespace {
// IP6T_SO_ORIGINAL_DST of the kernel's ip6_tables.h, whose header cannot be
// included beside the C library's net/if.h.
constexpr int ipv6_original_destination = 80;
}  // namespace

int original_destination(int client_socket, sockaddr_storage& destination) {
    std::memset(&destination, 0, sizeof destination);
    sockaddr_storage own{};
    socklen_t own_length = sizeof own;
    if (getsockname(client_socket, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) return -1;
    if (own.ss_family == AF_INET6) {
        socklen_t length = sizeof(sockaddr_in6);
        return getsockopt(client_socket, SOL_IPV6, ipv6_original_destination, &destination, &length) == 0 ? 0 : -1;
    }
    socklen_t length = sizeof(sockaddr_in);
    return getsockopt(client_socket, SOL_IP, SO_ORIGINAL_DST, &destination, &length) == 0 ? 0 : -1;
}

#ifdef TARNWICK_APPLIANCE_KERNEL
namespace {
constexpr int appliance_client_address_option = 32;
}
void hand_client_address(int server_socket, in_addr client_address) {
    (void)setsockopt(server_socket, SOL_SOCKET, appliance_client_address_option, &client_address.s_addr,
                     sizeof client_address.s_addr);
}
bool hands_client_address() { return true; }
#else
void hand_client_address(int, in_addr) {}
bool hands_client_address() { return false; }
#endif

namespace {

bool set_option(int socket, int level, int name, int value) {
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

bool make_transparent(int socket, bool ipv6) {
    return set_option(socket, ipv6 ? SOL_IPV6 : SOL_IP, ipv6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, 1);
}

// A socket bound to the source address and a free port of it, chosen by the
// kernel, which it holds for the caller: both may reuse the address, so the
// caller's socket can name that port in its own bind while this one keeps
// every other socket off it. An empty one when none could be had.
UniqueFd port_holder(const sockaddr* source, socklen_t length, in_port_t& port) {
    const bool ipv6 = source->sa_family == AF_INET6;
    UniqueFd holder(socket(source->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage chosen{};
    socklen_t chosen_length = sizeof chosen;
    if (!holder || !make_transparent(holder.get(), ipv6) || !set_option(holder.get(), SOL_SOCKET, SO_REUSEADDR, 1) ||
        bind(holder.get(), source, length) != 0 ||
        getsockname(holder.get(), reinterpret_cast<sockaddr*>(&chosen), &chosen_length) != 0)
        return UniqueFd();
    port = ipv6 ? reinterpret_cast<const sockaddr_in6&>(chosen).sin6_port
                : reinterpret_cast<const sockaddr_in&>(chosen).sin_port;
    return holder;
}

}  // namespace

bool bind_transparent_source(int socket, const sockaddr* source, socklen_t length) {
    const bool ipv6 = source->sa_family == AF_INET6;
    if (!make_transparent(socket, ipv6) || !set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
    // A port named in the bind stays the socket's after a failed connect;
    // one the kernel chose for the socket itself would be let go, and the
    // socket could then be bound anew to any address.
    in_port_t port = 0;
    const UniqueFd holder = port_holder(source, length, port);
    if (!holder) return false;
    sockaddr_storage pinned{};
    std::memcpy(&pinned, source, std::min<std::size_t>(length, sizeof pinned));
    if (ipv6) reinterpret_cast<sockaddr_in6&>(pinned).sin6_port = port;
    else reinterpret_cast<sockaddr_in&>(pinned).sin_port = port;
    if (bind(socket, reinterpret_cast<const sockaddr*>(&pinned), length) != 0) return false;
    return set_option(socket, SOL_SOCKET, SO_REUSEADDR, 0);
}

bool readable_within(int fd, int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do ready = poll(&wait, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    // A failing poll counts as readable too, so the caller's next read meets the error; only a
    // timeout gives false.
    return ready != 0;
}

void set_process_name(const char* name) {
    (void)prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
}

int interface_hw_addr(const char* interface_name, unsigned char (&hw_addr)[6]) {
    // An ordinary datagram socket answers the query too, and needs no
    // privilege (a packet socket needs CAP_NET_RAW, which sessions lack).
    const int query_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (query_socket < 0) return -1;
    ifreq request{};
    std::strncpy(request.ifr_name, interface_name, IFNAMSIZ - 1);
    const int result = ioctl(query_socket, SIOCGIFHWADDR, &request);
    close(query_socket);
    if (result < 0) return -1;
    std::memcpy(hw_addr, request.ifr_hwaddr.sa_data, sizeof hw_addr);
    return 0;
}

}  // namespace tarnwick::platform
