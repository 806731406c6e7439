#include "daemon/status_listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/timeouts.hpp"

namespace tarnwick {

namespace {

constexpr int status_backlog = 16;

std::string plain_answer(int status, std::string_view text) {
    return http_response(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

UniqueFd StatusListener::listen_at(const SocketAddress& address, std::string& problem) {
    UniqueFd listener(socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    const auto fail = [&problem](const char* step) {
        problem = std::string(step) + ": " + std::strerror(errno);
        return UniqueFd();
    };
    if (!listener) return fail("socket");
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
    if (address.family() == AF_INET6 &&
        setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return fail("setsockopt");
    if (bind(listener.get(), address.get(), address.length) != 0) return fail("bind");
    if (listen(listener.get(), status_backlog) != 0) return fail("listen");
    return listener;
}

void StatusListener::add_watches(std::vector<pollfd>& watches) const {
    watches.push_back({listener_.get(), POLLIN, 0});
    for (const Client& client : clients_)
        watches.push_back({client.socket.get(), static_cast<short>(client.answer.empty() ? POLLIN : POLLOUT), 0});
}

int StatusListener::next_deadline_ms(platform::Clock::time_point now) const {
    if (clients_.empty()) return -1;
    platform::Clock::time_point first = clients_.front().deadline;
    for (const Client& client : clients_) first = std::min(first, client.deadline);
    if (first <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
    return static_cast<int>(left);
}

void StatusListener::serve(const pollfd* watches, std::size_t count, const HttpResponder& respond) {
    // The clients as they were watched; those taken now are looked at next time.
    std::vector<bool> keep(clients_.size(), true);
    const auto now = platform::Clock::now();
    for (std::size_t index = 0; index < clients_.size() && index + 1 < count; ++index) {
        Client& client = clients_[index];
        const short ready = watches[index + 1].revents;
        if (ready & (POLLERR | POLLNVAL)) {
            keep[index] = false;
        } else if (ready & (POLLIN | POLLHUP)) {
            keep[index] = read_request(client, respond);
        } else if (ready & POLLOUT) {
            keep[index] = write_answer(client);
        }
        if (keep[index] && client.deadline <= now) keep[index] = false;
    }
    std::size_t kept = 0;
    for (std::size_t index = 0; index < clients_.size(); ++index)
        if (keep[index]) clients_[kept++] = std::move(clients_[index]);
    clients_.resize(kept);
    if (count > 0 && (watches[0].revents & POLLIN)) accept_clients();
}

void StatusListener::accept_clients() {
    for (;;) {
        UniqueFd socket(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) return;  // none waiting (or a failed one: the next wait sees the rest)
        // A full house gives the place of the client that came first.
        if (clients_.size() >= limits::max_http_clients) clients_.erase(clients_.begin());
        const auto deadline = platform::Clock::now() + std::chrono::milliseconds(timeouts::http_exchange_milliseconds);
        clients_.push_back(Client{std::move(socket), deadline, {}, {}, 0});
    }
}

bool StatusListener::read_request(Client& client, const HttpResponder& respond) {
    char block[1024];
    for (;;) {
        const ssize_t got = recv(client.socket.get(), block, sizeof block, 0);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        const std::size_t room = limits::max_http_request - client.received.size();
        client.received.append(block, std::min(static_cast<std::size_t>(got), room));
        HttpRequest request;
        const HttpHead head = read_http_request(client.received, request);
        if (head == HttpHead::bad) {
            client.answer = plain_answer(400, "bad request");
        } else if (head == HttpHead::complete) {
            client.answer = respond(request);
        } else if (client.received.size() >= limits::max_http_request) {
            client.answer = plain_answer(431, "request too large");
        } else {
            continue;
        }
        return write_answer(client);
    }
}

bool StatusListener::write_answer(Client& client) {
    while (client.sent < client.answer.size()) {
        const ssize_t put = send(client.socket.get(), client.answer.data() + client.sent,
                                 client.answer.size() - client.sent, MSG_NOSIGNAL);
        if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.sent += static_cast<std::size_t>(put);
    }
    (void)shutdown(client.socket.get(), SHUT_WR);
    return false;
}

}  // namespace tarnwick
