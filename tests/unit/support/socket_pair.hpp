#pragma once
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tarnwick::testing {

// Two connected stream sockets: `near` is handed to the code under test, `far` plays the peer.
struct SocketPair {
    UniqueFd near, far;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            near.reset(fds[0]);
            far.reset(fds[1]);
        }
    }
    void peer_writes(const std::string& bytes) const { (void)!write(far.get(), bytes.data(), bytes.size()); }
    void peer_closes() { far.reset(); }
    // The peer says what it has to say and then nothing more: reads past it see the end.
    void peer_writes_then_ends(const std::string& bytes) const {
        peer_writes(bytes);
        shutdown(far.get(), SHUT_WR);
    }
    // Everything the code under test sent, once it stopped sending.
    std::string peer_reads() {
        shutdown(near.get(), SHUT_WR);
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = read(far.get(), buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
};

}  // namespace tarnwick::testing
