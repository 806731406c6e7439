// A minimal SMTP sink for benchmarks: far cheaper per mail than the proxy, so
// that the figures measure the proxy. One thread per connection, buffered
// reads. Every reply can be held back by a fixed delay, counted from the
// arrival of what it answers: the replies to commands sent together leave
// together, as from a distant server.
//
// With --tls CERT KEY last, it offers STARTTLS with that certificate.
//
// usage: smtp_sink ADDRESS DELAY_MS PORT... [--tls CERT KEY]   (ADDRESS IPv4 or IPv6)
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_channel.hpp"

namespace {

// Accepts SMTP connections on several ports and answers whatever arrives, discarding the mail.
// main sets the delay and the TLS context before it starts any thread, so the threads read both
// without a lock. Each port has an acceptor thread that hands every connection to a detached
// thread running serve. There, input gathers in one buffer, reply_to picks the answer to each
// command line and sets flags, and serve acts on those flags: it swallows a body, starts TLS or
// ends.
std::chrono::milliseconds reply_delay{0};
using Clock = std::chrono::steady_clock;
SSL_CTX* tls_context = nullptr;  // set: STARTTLS is offered

bool reply(bench::Channel& channel, const char* text, Clock::time_point arrived) {
    // The deadline is absolute, so delays do not add up: with 50 ms and three commands read
    // together, the first reply waits 50 ms and the other two find their time already past.
    if (reply_delay.count() > 0) std::this_thread::sleep_until(arrived + reply_delay);
    return channel.write(text);
}

// Matches only the start of the line, in any letter case, and answers 250 to whatever it does not
// single out, such as MAIL, RCPT or RSET. The flags are only ever set here, never cleared;
// clearing them is the caller's part.
const char* reply_to(const std::string& command, bool& in_data, bool& quit, bool& start_tls, bool tls_on) {
    auto is = [&](const char* word) { return strncasecmp(command.c_str(), word, std::strlen(word)) == 0; };
    if (is("EHLO") && tls_context && !tls_on)
        return "250-sink.test\r\n250-PIPELINING\r\n250-STARTTLS\r\n250-SIZE 52428800\r\n250 8BITMIME\r\n";
    if (is("EHLO")) return "250-sink.test\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250 8BITMIME\r\n";
    if (is("STARTTLS")) {
        start_tls = true;
        return "220 go ahead\r\n";
    }
    if (is("DATA")) {
        in_data = true;
        return "354 go ahead\r\n";
    }
    if (is("QUIT")) {
        quit = true;
        return "221 bye\r\n";
    }
    return "250 OK\r\n";
}

// Owns the descriptor through channel, which closes it on return. Commands and bodies may be split
// over reads or share one, so pending and in_data outlive each read.
void serve(int fd) {
    bench::Channel channel(fd);
    std::string pending;
    char buffer[65536];
    bool in_data = false, quit = false, tls_on = false;
    if (!reply(channel, "220 sink.test ESMTP sink\r\n", Clock::now())) quit = true;
    while (!quit) {
        const ssize_t got = channel.read(buffer, sizeof buffer);
        if (got <= 0) break;
        // Taken once per read, so all replies to what this read completes count their delay from
        // the same moment.
        const auto arrived = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(got));
        for (;;) {
            if (in_data) {
                const auto end = pending.find("\r\n.\r\n");
                // An empty mail has no CRLF of its own before the dot, so its 3 bytes are matched
                // at the very start of the buffer; otherwise the 5-byte end mark is searched for.
                const bool empty_mail = pending.rfind(".\r\n", 0) == 0;
                if (end == std::string::npos && !empty_mail) break;
                pending.erase(0, empty_mail ? 3 : end + 5);
                in_data = false;
                if (!reply(channel, "250 queued\r\n", arrived)) quit = true;
                continue;
            }
            const auto end = pending.find("\r\n");
            if (end == std::string::npos || quit) break;
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 2);
            bool start_tls = false;
            if (!reply(channel, reply_to(command, in_data, quit, start_tls, tls_on), arrived)) quit = true;
            if (start_tls) {
                // Bytes that came in clear behind STARTTLS are dropped, so they are not run as
                // commands once TLS is on.
                pending.clear();
                tls_on = channel.start_tls(tls_context, true);
                if (!tls_on) quit = true;
            }
        }
    }
}

// A colon in the address selects IPv6. Failure to bind or listen ends the whole process, so the
// caller gets a listening socket.
int listen_on(const char* address, int port) {
    const bool ipv6 = std::strchr(address, ':') != nullptr;
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage where{};
    socklen_t length;
    if (ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address, &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(where);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        v4.sin_addr.s_addr = inet_addr(address);
        length = sizeof v4;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || listen(fd, 128) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: smtp_sink ADDRESS DELAY_MS PORT...\n");
        return 2;
    }
    reply_delay = std::chrono::milliseconds(std::atoi(argv[2]));
    int ports_end = argc;
    // The option and its two files are cut off the port list: with ADDRESS 0 2525 --tls CERT KEY,
    // argc is 7 and ports_end 4, leaving argv[3] as the only port.
    if (argc >= 6 && std::strcmp(argv[argc - 3], "--tls") == 0) {
        ports_end = argc - 3;
        tls_context = SSL_CTX_new(TLS_server_method());
        if (!tls_context || SSL_CTX_use_certificate_chain_file(tls_context, argv[argc - 2]) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_context, argv[argc - 1], SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "smtp_sink: no TLS context\n");
            return 1;
        }
    }
    std::vector<std::thread> acceptors;
    for (int i = 3; i < ports_end; ++i) {
        const int listener = listen_on(argv[1], std::atoi(argv[i]));
        acceptors.emplace_back([listener] {
            for (;;) {
                const int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) continue;
                const int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::thread(serve, fd).detach();
            }
        });
    }
    // Printed only when every port is listening, so a script waiting for this line can connect at
    // once.
    std::printf("ready\n");
    std::fflush(stdout);
    // The acceptors loop forever, so this join keeps the process running until it is killed.
    for (auto& acceptor : acceptors) acceptor.join();
}
