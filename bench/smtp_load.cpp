// Load generator: CLIENTS concurrent clients, each sending one mail of
// SIZE bytes per connection for SECONDS; prints the mails sent, greetings
// refused, other failures, the seconds taken and the mails per second.
//
// With --tls, each client starts TLS after its EHLO and greets again. With
// --from=ADDRESS,ADDRESS,... client i connects from the i-th address (taken
// in turn), so that the load comes from as many clients as addresses, each
// holding at most its own connections at once.
//
// usage: smtp_load SERVER PORT CLIENTS SECONDS SIZE [--tls] [--from=ADDRESSES]   (SERVER IPv4 or IPv6)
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

// An address given for the client's side (port 0); the port is chosen at
// connect, as without it, so that the ports in TIME_WAIT may be reused.
bool bind_source(int fd, const sockaddr_storage& source) {
    if (source.ss_family == AF_UNSPEC) return true;
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    const socklen_t length = source.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return bind(fd, reinterpret_cast<const sockaddr*>(&source), length) == 0;
}

Outcome send_one_mail(const sockaddr_storage& server, socklen_t length, const sockaddr_storage& source,
                      const std::string& body) {
    Connection c(socket(server.ss_family, SOCK_STREAM, 0));
    const int on = 1;
    setsockopt(c.channel.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!bind_source(c.channel.fd(), source)) return Outcome::failed;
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

// An IPv4 or IPv6 address with a port; false when text is neither.
bool read_address(const char* text, std::uint16_t port, sockaddr_storage& address, socklen_t& length) {
    address = {};
    if (std::strchr(text, ':')) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
        return inet_pton(AF_INET6, text, &v6.sin6_addr) == 1;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
    return inet_pton(AF_INET, text, &v4.sin_addr) == 1;
}

// The comma-separated addresses of --from=, in the server's family.
bool read_sources(const char* list, int family, std::vector<sockaddr_storage>& sources) {
    std::string rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string word = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        sockaddr_storage source;
        socklen_t length;
        if (!read_address(word.c_str(), 0, source, length) || source.ss_family != family) return false;
        sources.push_back(source);
    }
    return !sources.empty();
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* usage = "usage: smtp_load SERVER PORT CLIENTS SECONDS SIZE [--tls] [--from=ADDRESSES]\n";
    sockaddr_storage server;
    socklen_t server_length;
    if (argc < 6 || !read_address(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), server, server_length)) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    std::vector<sockaddr_storage> sources;
    for (int i = 6; i < argc; ++i) {
        const bool known = std::strcmp(argv[i], "--tls") == 0 ||
                           (std::strncmp(argv[i], "--from=", 7) == 0 && read_sources(argv[i] + 7, server.ss_family, sources));
        if (!known) {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
        if (std::strcmp(argv[i], "--tls") == 0 && !tls_context) {
            tls_context = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(tls_context, SSL_VERIFY_NONE, nullptr);
        }
    }
    if (sources.empty()) sources.push_back(sockaddr_storage{});  // AF_UNSPEC: the kernel chooses
    const int clients = std::atoi(argv[3]);
    const auto duration = std::chrono::seconds(std::atoi(argv[4]));
    const std::string body = make_body(static_cast<std::size_t>(std::atoi(argv[5])));
    std::atomic<long> mails{0}, refusals{0}, failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, source = sources[static_cast<std::size_t>(i) % sources.size()]] {
            while (std::chrono::steady_clock::now() - start < duration) {
                switch (send_one_mail(server, server_length, source, body)) {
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
