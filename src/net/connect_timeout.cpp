/*
 * Opens TCP connections with a bound on the wait. connect_within makes the socket non-blocking,
 * starts the connection, polls until it is made or fails, and then makes the socket blocking
 * again. The other functions prepare a socket and an address for it: connect_timeout and
 * connect_same_peer both end in connect_timeout_within, which holds the new socket in a UniqueFd
 * until the connection stands.
 */
#include "net/connect_timeout.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/timeouts.hpp"
#include "trace/trace_log.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"
#include "net/line_io.hpp"
#include "net/socket_address.hpp"

namespace tarnwick {

namespace {

constexpr int milliseconds_per_second = 1000;

bool set_blocking(int fd, bool blocking) {
    // The flags are read first so that only O_NONBLOCK changes and the others stay as they were.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for the connection in progress; true when it was made.
bool wait_connected(int fd, int milliseconds) {
    pollfd watch{fd, POLLOUT, 0};
    int ready;
    do ready = poll(&watch, 1, platform::bounded_wait_ms(milliseconds));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    // A ready socket only means that the attempt is over: a refused connection wakes poll too, and
    // SO_ERROR then holds its error instead of 0.
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool connect_within(int fd, const SocketAddress& destination, int milliseconds) {
    if (!set_blocking(fd, false)) return false;
    if (connect(fd, destination.get(), destination.length) != 0) {
        // Only EINPROGRESS leaves an attempt to wait for; a connection made at once skips the
        // wait.
        if (errno != EINPROGRESS || !wait_connected(fd, milliseconds)) return false;
    }
    return set_blocking(fd, true);
}

int connect_timeout_within(const char* address, int port, int seconds) {
    const SocketAddress destination = socket_address(address, port);
    debug_log1("forward server ip: %s", address);
    UniqueFd server(socket(destination.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server || !connect_within(server.get(), destination, seconds * milliseconds_per_second)) return -1;
    send_promptly(server.get());
    return server.release();
}

int connect_same_peer(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    return connect_timeout(address_text(peer).c_str(), port_of(peer));
}

int connect_timeout(const char* address, int port) {
    return connect_timeout_within(address, port, timeouts::forward_connect_seconds);
}

}  // namespace tarnwick
