#pragma once
#include <cstddef>

#include "platform/unique_fd.hpp"

namespace tarnwick::platform {

// Sends one message carrying a descriptor and a few bytes over a local
// packet socket. Returns 0, or -1 when the peer is gone or the send fails.
int send_descriptor(int socket, int descriptor, const void* data, std::size_t size);

// Receives one such message: fills data (exactly size bytes expected) and
// descriptor. Returns 0; 1 when the peer closed its end; -1 on any other
// failure or a message of another shape.
int receive_descriptor(int socket, void* data, std::size_t size, UniqueFd& descriptor);

}  // namespace tarnwick::platform
