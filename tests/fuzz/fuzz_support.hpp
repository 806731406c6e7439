#pragma once
// Socket pairs for the fuzz targets: the parsers under test read from and
// write to descriptors, as they do in the daemon.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace fuzz {

// A connected pair: the code under test uses near, the fuzzer plays far.
struct Pair {
    tarnwick::UniqueFd near, far;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        near.reset(fds[0]);
        far.reset(fds[1]);
    }
    // The far side sends bytes and ends its stream (inputs stay below the socket buffer).
    void far_sends_then_ends(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = send(far.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) std::abort();
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        shutdown(far.get(), SHUT_WR);
    }
    // The far side takes everything the near side sends, as it comes (a
    // relay of many short lines would otherwise fill the socket and wait).
    void far_drains() {
        drain_ = std::thread([this] {
            char block[4096];
            ssize_t received;
            while ((received = recv(far.get(), block, sizeof block, 0)) > 0)
                drained_.append(block, static_cast<std::size_t>(received));
        });
    }
    // Everything the near side sent, once it has ended its stream.
    std::string far_received() {
        shutdown(near.get(), SHUT_WR);
        if (drain_.joinable()) drain_.join();
        return drained_;
    }
    ~Pair() {
        if (drain_.joinable()) {
            shutdown(near.get(), SHUT_WR);
            drain_.join();
        }
    }

private:
    std::thread drain_;
    std::string drained_;
};

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
