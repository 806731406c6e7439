/*
 * Passes an open descriptor between processes as ancillary data beside a small payload. Both
 * directions build the same OneMessage, retry when a signal interrupts them, and accept only a
 * transfer of the exact size.
 */
#include "platform/descriptor_passing.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tarnwick::platform {

namespace {

// One message: the bytes and room for one descriptor beside them.
struct OneMessage {
    // message points at payload and control inside the same object, so a copy would still refer to
    // the original; copying is therefore deleted.
    iovec payload;
    msghdr message{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};

    OneMessage(void* data, std::size_t size) : payload{data, size} {
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    OneMessage(const OneMessage&) = delete;
    OneMessage& operator=(const OneMessage&) = delete;
};

}  // namespace

// The const_cast is needed because iovec has no const form; sendmsg only reads the data. The
// sender keeps its own descriptor open, as the receiver gets a duplicate.
int send_descriptor(int socket, int descriptor, const void* data, std::size_t size) {
    OneMessage one(const_cast<void*>(data), size);
    msghdr& message = one.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    ssize_t sent;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
    do sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size) ? 0 : -1;
}

int receive_descriptor(int socket, void* data, std::size_t size, UniqueFd& descriptor) {
    OneMessage one(data, size);
    msghdr& message = one.message;
    ssize_t got;
    do got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // Zero bytes stand for a closed peer, so a message needs a payload of at least one byte.
    if (got == 0) return 1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        int received;
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
        // Ownership is taken before the shape is checked, so a descriptor from a rejected message
        // is still held by the caller's UniqueFd.
        descriptor.reset(received);
    }
    // The length alone cannot show an oversized message: 12 bytes sent for a size of 8 give got ==
    // 8, and only MSG_TRUNC tells.
    const bool whole = got == static_cast<ssize_t>(size) && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    return whole && descriptor ? 0 : -1;
}

}  // namespace tarnwick::platform
