#pragma once
#include <functional>
#include <poll.h>
#include <string>
#include <vector>

#include "daemon/http_request.hpp"
#include "net/socket_address.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

// The figures' HTTP listener in the daemon's own loop. Nothing here ever
// blocks: the sockets are non-blocking, a request head is small, and each
// client has its whole exchange within a short time or is dropped, so no
// client of it can delay the accept of an SMTP client.
namespace tarnwick {

// The whole answer to a complete request.
using HttpResponder = std::function<std::string(const HttpRequest&)>;

class StatusListener {
public:
    // A listening socket at the address, or an empty one with the reason in problem.
    static UniqueFd listen_at(const SocketAddress& address, std::string& problem);

    explicit StatusListener(UniqueFd listener) : listener_(std::move(listener)) {}
    explicit operator bool() const { return static_cast<bool>(listener_); }

    // The descriptors to wait for, appended to the loop's.
    void add_watches(std::vector<pollfd>& watches) const;
    // Milliseconds until a client's time is up; -1 with no client.
    int next_deadline_ms(platform::Clock::time_point now) const;
    // After the wait: new clients taken, ready ones read or written, and
    // those whose time is up dropped. watches are the ones add_watches gave.
    void serve(const pollfd* watches, std::size_t count, const HttpResponder& respond);

private:
    struct Client {
        UniqueFd socket;
        platform::Clock::time_point deadline;
        std::string received;
        std::string answer;     // set once the request is complete
        std::size_t sent = 0;
    };
    void accept_clients();
    // false when the client is done (answered or dropped).
    bool read_request(Client& client, const HttpResponder& respond);
    bool write_answer(Client& client);

    UniqueFd listener_;
    std::vector<Client> clients_;
};

}  // namespace tarnwick
