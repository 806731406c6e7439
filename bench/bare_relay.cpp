// The reference for the proxy's process model without its work: a bare relay
// that forks a child per connection, reaps at accept, serves at most 20
// children (a newcomer beyond them gets a 421 line and is closed), asks the
// kernel for the redirected connection's original destination and copies
// bytes both ways. No SMTP.
//
// usage: bare_relay PORT     (prints "ready" once it listens)
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int max_children = 20;
constexpr int server_port = 25;
constexpr const char* refusal = "421 too many connections\r\n";

// Copies what one side sends to the other until either ends.
void copy_both_ways(int client, int server) {
    char buffer[16384];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
        if (poll(ends, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!ends[i].revents) continue;
            const ssize_t got = recv(ends[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            if (send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
        }
    }
}

[[noreturn]] void relay(int client) {
    sockaddr_in destination{};
    socklen_t length = sizeof destination;
    if (getsockopt(client, SOL_IP, SO_ORIGINAL_DST, &destination, &length) != 0) _exit(1);
    destination.sin_port = htons(server_port);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(server, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0) copy_both_ways(client, server);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_relay PORT\n");
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 20) != 0) {
        std::perror("bare_relay");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int children = 0;
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        while (waitpid(-1, nullptr, WNOHANG) > 0) --children;
        if (children >= max_children) {
            (void)send(client, refusal, std::strlen(refusal), MSG_NOSIGNAL);
            close(client);
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            relay(client);
        }
        if (pid > 0) ++children;
        close(client);
    }
}
