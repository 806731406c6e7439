#pragma once
// A benchmark peer's connection: a blocking socket that may carry TLS after
// STARTTLS. Both peers (the sink and the load) read and write through it.
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel() {
        if (tls_) {
            SSL_shutdown(tls_);
            SSL_free(tls_);
        }
        if (fd_ >= 0) close(fd_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return fd_; }
    // Starts TLS on the connection, as its server or its client.
    bool start_tls(SSL_CTX* context, bool as_server) {
        tls_ = SSL_new(context);
        if (!tls_ || SSL_set_fd(tls_, fd_) != 1) return false;
        return (as_server ? SSL_accept(tls_) : SSL_connect(tls_)) == 1;
    }
    ssize_t read(char* buffer, std::size_t size) {
        if (tls_) return SSL_read(tls_, buffer, static_cast<int>(size));
        return recv(fd_, buffer, size, 0);
    }
    bool write(const std::string& text) {
        if (tls_) return SSL_write(tls_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

private:
    int fd_;
    SSL* tls_ = nullptr;
};

}  // namespace bench
