// Load generator: CLIENTS concurrent clients, each sending one mail of
// SIZE bytes per connection for SECONDS; prints the mails sent, greetings
// refused, other failures, the seconds taken and the mails per second.
//
// With --tls last, each client starts TLS after its EHLO and greets again.
//
// usage: smtp_load SERVER PORT CLIENTS SECONDS SIZE [--tls]   (SERVER IPv4 or IPv6)
#include <arpa/inet.h>
#include <atomic>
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

SSL_CTX* tls_context = nullptr;  // set: every client uses STARTTLS

struct Connection {
    bench::Channel channel;
    std::string pending;
    explicit Connection(int fd) : channel(fd) {}
    // Reads one whole reply; true when its code begins with the expected digit.
    bool reply(char expected) {
        char buffer[4096];
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find("\r\n", start)) != std::string::npos; start = end + 2) {
                const bool final = end - start <= 3 || pending[start + 3] != '-';
                if (final) {
                    const bool ok = pending[start] == expected;
                    pending.erase(0, end + 2);
                    return ok;
                }
            }
            const ssize_t got = channel.read(buffer, sizeof buffer);
            if (got <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }
    bool send_text(const std::string& text) { return channel.write(text); }
    bool command(const std::string& line, char expected) { return send_text(line + "\r\n") && reply(expected); }
};

std::string make_body(std::size_t size) {
    std::string body = "From: bench@lan.test\r\nTo: sink@remote.test\r\nSubject: benchmark mail\r\n\r\n";
    while (body.size() < size) body += "The quick brown fox jumps over the lazy dog, line after line of mail.\r\n";
    return body + ".\r\n";
}

enum class Outcome { sent, refused, failed };

// A refused greeting (the proxy's 421 at its limit of children) is retried
// after a pause, as a mail client would.
constexpr auto refused_pause = std::chrono::milliseconds(10);

Outcome send_one_mail(const sockaddr_storage& server, socklen_t length, const std::string& body) {
    Connection c(socket(server.ss_family, SOCK_STREAM, 0));
    const int on = 1;
    setsockopt(c.channel.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(c.channel.fd(), reinterpret_cast<const sockaddr*>(&server), length) != 0) return Outcome::failed;
    if (!c.reply('2')) return Outcome::refused;
    const bool greeted = c.command("EHLO bench.test", '2') &&
                         (!tls_context || (c.command("STARTTLS", '2') && c.channel.start_tls(tls_context, false) &&
                                           c.command("EHLO bench.test", '2')));
    const bool sent = greeted && c.command("MAIL FROM:<bench@lan.test>", '2') &&
                      c.command("RCPT TO:<sink@remote.test>", '2') && c.command("DATA", '3') &&
                      c.send_text(body) && c.reply('2') && c.command("QUIT", '2');
    return sent ? Outcome::sent : Outcome::failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::strcmp(argv[6], "--tls") == 0)) {
        std::fprintf(stderr, "usage: smtp_load SERVER PORT CLIENTS SECONDS SIZE [--tls]\n");
        return 2;
    }
    if (argc == 7) {
        tls_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(tls_context, SSL_VERIFY_NONE, nullptr);
    }
    // The server's address, IPv4 or IPv6.
    sockaddr_storage server{};
    socklen_t server_length;
    const auto port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (std::strchr(argv[1], ':')) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(server);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        inet_pton(AF_INET6, argv[1], &v6.sin6_addr);
        server_length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(server);
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        v4.sin_addr.s_addr = inet_addr(argv[1]);
        server_length = sizeof v4;
    }
    const int clients = std::atoi(argv[3]);
    const auto duration = std::chrono::seconds(std::atoi(argv[4]));
    const std::string body = make_body(static_cast<std::size_t>(std::atoi(argv[5])));
    std::atomic<long> mails{0}, refusals{0}, failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() - start < duration) {
                switch (send_one_mail(server, server_length, body)) {
                    case Outcome::sent: ++mails; break;
                    case Outcome::refused:
                        ++refusals;
                        std::this_thread::sleep_for(refused_pause);
                        break;
                    case Outcome::failed: ++failures; break;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %ld %ld %.3f %.2f\n", mails.load(), refusals.load(), failures.load(), seconds,
                static_cast<double>(mails.load()) / seconds);
}
