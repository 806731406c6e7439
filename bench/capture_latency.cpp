// Latency of one captured mail through the proxy against its protocol floor.
//
// usage: capture_latency MODE ITERATIONS SIZE [PAUSE_MS]
//   proxied  a client's whole mail to user@example.test through the proxy
//            (198.18.1.25:25, redirected), from connect to the reply to QUIT
//   floor    the server-side conversation such a mail needs, sent straight to
//            the same servers (port 2525, not redirected): the first server's
//            greeting, EHLO, MAIL and QUIT; the domain server's greeting, the
//            replayed HELO and sender, RCPT, DATA, the content, RSET and QUIT
// PAUSE_MS (default 0) is waited between mails. Prints the mean and the
// median in milliseconds.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs SMTP dialogues one after another on a single thread and times each mail as a whole. main
// builds the body once, then calls proxied_mail or floor_mail between two clock readings. Both
// drive Conversation, which connects and takes the greeting in its constructor, then waits for the
// reply to each command before the next is sent. Its ok_ flag turns false at the first failure and
// blocks later commands, so a chain joined with && stops there and the run ends without figures.
constexpr const char* first_server = "198.18.1.25";
constexpr const char* domain_server = "198.18.2.25";
constexpr int redirected_port = 25;
constexpr int direct_port = 2525;

class Conversation {
public:
    Conversation(const char* address, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Each command is a small write of its own, which Nagle's algorithm could hold back until
        // earlier data is acknowledged, adding to the measured time.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(port));
        where.sin_addr.s_addr = inet_addr(address);
        // The greeting must be consumed here, or the first command would take it for its own
        // answer.
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && reply('2');
    }
    ~Conversation() { close(fd_); }
    bool ok() const { return ok_; }
    bool command(const std::string& line, char expected) { return ok_ && send_text(line + "\r\n") && reply(expected); }
    bool content(const std::string& body) { return ok_ && send_text(body) && reply('2'); }

private:
    bool send_text(const std::string& text) {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Takes one reply off pending_, receiving more until its last line is complete. A hyphen in
    // fourth place means more lines follow: with 250-a and 250 b, each ended by CRLF, the scan
    // passes the first, stops at the second because index 10 is a blank, and erases 14 bytes.
    // Bytes beyond them stay for the next call.
    bool reply(char expected) {
        char buffer[4096];
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = pending_.find("\r\n", start)) != std::string::npos; start = end + 2) {
                if (end - start <= 3 || pending_[start + 3] != '-') {
                    const bool good = pending_[start] == expected;
                    pending_.erase(0, end + 2);
                    return ok_ = good;
                }
            }
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return ok_ = false;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    int fd_;
    bool ok_ = false;
    std::string pending_;
};

std::string make_body(std::size_t size) {
    std::string body = "From: bench@lan.test\r\nTo: user@example.test\r\nSubject: benchmark mail\r\n\r\n";
    while (body.size() < size) body += "The quick brown fox jumps over the lazy dog, line after line of mail.\r\n";
    return body + ".\r\n";
}

bool proxied_mail(const std::string& body) {
    Conversation client(first_server, redirected_port);
    return client.command("EHLO bench.test", '2') && client.command("MAIL FROM:<bench@lan.test>", '2') &&
           client.command("RCPT TO:<user@example.test>", '2') && client.command("DATA", '3') &&
           client.content(body) && client.command("QUIT", '2');
}

bool floor_mail(const std::string& body) {
    Conversation first(first_server, direct_port);
    if (!(first.command("EHLO bench.test", '2') && first.command("MAIL FROM:<bench@lan.test>", '2') &&
          first.command("QUIT", '2')))
        return false;
    Conversation domain(domain_server, direct_port);
    return domain.command("HELO bench.test", '2') && domain.command("MAIL FROM:<bench@lan.test>", '2') &&
           domain.command("RCPT TO:<user@example.test>", '2') && domain.command("DATA", '3') &&
           domain.content(body) && domain.command("RSET", '2') && domain.command("QUIT", '2');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: capture_latency proxied|floor ITERATIONS SIZE [PAUSE_MS]\n");
        return 2;
    }
    const bool proxied = std::strcmp(argv[1], "proxied") == 0;
    const int iterations = std::atoi(argv[2]);
    const std::string body = make_body(static_cast<std::size_t>(std::atoi(argv[3])));
    const auto pause = std::chrono::milliseconds(argc == 5 ? std::atoi(argv[4]) : 0);
    std::vector<double> milliseconds;
    for (int i = 0; i < iterations; ++i) {
        // The pause lies outside the timed span and is skipped before the first mail.
        if (i > 0) std::this_thread::sleep_for(pause);
        const auto start = std::chrono::steady_clock::now();
        if (!(proxied ? proxied_mail(body) : floor_mail(body))) {
            std::fprintf(stderr, "mail %d failed\n", i);
            return 1;
        }
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const double mean = std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0) / iterations;
    // After sorting, an even count yields the upper of the two middle values: with 4 mails, index
    // 2, the third fastest.
    std::printf("%.3f %.3f\n", mean, milliseconds[milliseconds.size() / 2]);
}
