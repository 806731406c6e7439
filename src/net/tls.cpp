#include "net/tls.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <vector>

#include "common/paths.hpp"
#include "common/timeouts.hpp"
#include "net/tls_groups.hpp"
#include "net/tls_ticket_keys.hpp"
#include "net/tls_warm_up.hpp"
#include "platform/deadline.hpp"
#include "support/setting_word.hpp"

namespace tarnwick {

namespace {

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

struct StreamFree {
    void operator()(SSL* stream) const {
        // One close_notify, not waited for; none on a stream whose handshake
        // never finished (the library would only add errors to its queue).
        if (SSL_is_init_finished(stream)) {
            ERR_clear_error();
            (void)SSL_shutdown(stream);
        }
        SSL_free(stream);
        ERR_clear_error();
    }
};
using Stream = std::unique_ptr<SSL, StreamFree>;

// Before the contexts, so that it outlives them.
TicketKeys ticket_keys{[] { return std::time(nullptr); }};
Context client_leg_context;  // the proxy as a server, with the site's certificate
Context server_leg_context;  // the proxy as a client of real servers
std::vector<Stream> streams;  // by descriptor

constexpr const char* certificate_file = "cert.pem";
constexpr const char* key_file = "key.pem";
constexpr const char* server_leg_file = "server";
constexpr const char* outbound_file = "outbound";
bool outbound_passthrough = false;
constexpr mode_t group_or_other_read = S_IRGRP | S_IROTH;
// The key exchanges offered and preferred, fastest first: X25519 and P-256
// cost a fraction of P-384 or P-521 for the same protection a mail link
// needs. The proxy's own choice, whatever the system's OpenSSL settings put
// first (some put P-384 there, which made every handshake several times dearer).
constexpr const char* key_exchange_groups = "X25519:P-256:X448:P-384:P-521";
// What a client whose first key share is for a costly group is asked for
// instead (one more round trip on the client's link, a fraction of the work).
constexpr const char* fast_key_exchange_groups = "X25519:P-256";

int ask_for_fast_group(SSL* stream, int*, void*) {
    const unsigned char* groups = nullptr;
    const unsigned char* shares = nullptr;
    std::size_t groups_length = 0, shares_length = 0;
    if (SSL_client_hello_get0_ext(stream, TLSEXT_TYPE_supported_groups, &groups, &groups_length) != 1)
        return SSL_CLIENT_HELLO_SUCCESS;
    if (SSL_client_hello_get0_ext(stream, TLSEXT_TYPE_key_share, &shares, &shares_length) != 1) shares_length = 0;
    if (should_ask_for_fast_group({groups, groups_length}, {shares, shares_length}) &&
        SSL_set1_groups_list(stream, fast_key_exchange_groups) != 1)
        ERR_clear_error();
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Null means the connection is plain: the number is negative, lies beyond the table, or its slot
// is empty.
SSL* stream_of(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    return fd >= 0 && index < streams.size() ? streams[index].get() : nullptr;
}

Context new_context(const SSL_METHOD* method) {
    Context context(SSL_CTX_new(method));
    if (!context) return context;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A peer that closes without close_notify ends its stream, as a plain one does.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle session keeps no record buffers.
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set1_groups_list(context.get(), key_exchange_groups) != 1) ERR_clear_error();
    return context;
}

// The client leg's: the proxy's own order of groups and ciphers decides
// (ChaCha20 first for a client that prefers it: one without AES instructions).
Context serving_context() {
    Context context = new_context(TLS_server_method());
    if (!context) return context;
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_client_hello_cb(context.get(), ask_for_fast_group, nullptr);
    // One ticket is enough for a client's next connection (a session ends
    // with its only mail dialogue); the ticket keys are the daemon's, so any
    // session can take the ticket back, and the daemon replaces them on time.
    SSL_CTX_set_num_tickets(context.get(), 1);
    (void)ticket_keys.rotate_if_due();
    ticket_keys.seal_tickets_of(context.get());
    return context;
}

// Takes the oldest queued error and drops the rest, so that they cannot be mistaken for the
// failure of a later call.
std::string library_error() {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

bool exists(const std::string& path) {
    struct stat status{};
    return stat(path.c_str(), &status) == 0;
}

// The client leg's context, or the reason there is none.
Context certificate_context(const std::string& dir, std::string& problem) {
    const std::string certificate = dir + "/" + certificate_file, key = dir + "/" + key_file;
    if (!exists(certificate) && !exists(key)) return nullptr;
    struct stat key_status{};
    if (stat(key.c_str(), &key_status) != 0) {
        problem = key + " is missing";
    } else if (key_status.st_mode & group_or_other_read) {
        problem = key + " is readable by group or others (chmod 600 it)";
    } else if (Context context = serving_context(); !context) {
        problem = "no TLS context: " + library_error();
    } else if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        problem = key + " does not hold a usable private key: " + library_error();
    } else if (SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1) {
        problem = certificate + " does not hold a usable certificate: " + library_error();
    } else if (SSL_CTX_check_private_key(context.get()) != 1) {
        problem = key + " does not match the certificate in " + certificate;
    } else {
        return context;
    }
    ERR_clear_error();
    return nullptr;
}

// dir/server: "off" (also a missing file) or "opportunistic". Any other word
// is read as "opportunistic": a handshake that fails falls back to plain
// text, so it costs no mail, and a word that is not "off" asked for TLS.
bool server_leg_chosen(const std::string& dir, std::vector<std::string>& problems) {
    const std::string file = dir + "/" + server_leg_file;
    return read_setting_choice({file.c_str(), {"off", "opportunistic"}, 1,
                                "STARTTLS with every server that offers it, plain text where its handshake fails"},
                               problems) == 1;
}

// dir/outbound: "terminate" (also a missing file) or "passthrough". Any other
// word terminates: the proxy then sees every client's mail.
bool passthrough_chosen(const std::string& dir, std::vector<std::string>& problems) {
    const std::string file = dir + "/" + outbound_file;
    return read_setting_choice({file.c_str(), {"terminate", "passthrough"}, 0,
                                "every client's STARTTLS meets the proxy's own, and its mail is seen"},
                               problems) == 1;
}

// Waits until the stream's descriptor is ready for what the library asked,
// at most wait_ms (-1: without bound).
bool wait_for(int fd, int wanted, int wait_ms) {
    // poll reports POLLERR and POLLHUP unasked and they count as ready, so the caller's next
    // library call meets the error itself.
    pollfd watch{fd, static_cast<short>(wanted == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready;
    do ready = poll(&watch, 1, wait_ms);
    while (ready < 0 && errno == EINTR);
    // poll does not set errno when time runs out; setting it here lets a timeout be told from a
    // lost link.
    if (ready == 0) errno = ETIMEDOUT;
    return ready > 0;
}

bool wants_io(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

// A write to a peer that has gone must not end the process: SIGPIPE is held
// for the call and a pending one taken back.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_, &old_);
    }
    // The pending signal must be consumed before the old mask returns, or it would be delivered at
    // that moment. The zero timeout keeps sigtimedwait from blocking.
    ~SigpipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            const timespec no_wait{};
            (void)sigtimedwait(&pipe_, nullptr, &no_wait);
        }
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_{}, old_{};
};

bool handshake(int fd, SSL_CTX* context, bool as_server) {
    if (!context) return false;
    Stream stream(SSL_new(context));
    const int flags = fcntl(fd, F_GETFL);
    if (!stream || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || SSL_set_fd(stream.get(), fd) != 1)
        return false;
    const platform::StepDeadline handshake_time(timeouts::tls_handshake_seconds);
    const SigpipeHeld held;
    for (;;) {
        // The library's error queue is per thread, shared by every stream: an
        // error left by another stream's failure would be read as this one's.
        ERR_clear_error();
        const int result = as_server ? SSL_accept(stream.get()) : SSL_connect(stream.get());
        if (result == 1) break;
        const int error = SSL_get_error(stream.get(), result);
        if (!wants_io(error) || !wait_for(fd, error, platform::deadline_remaining_ms())) {
            ERR_clear_error();
            return false;
        }
    }
    const auto index = static_cast<std::size_t>(fd);
    if (index >= streams.size()) streams.resize(index + 1);
    streams[index] = std::move(stream);
    return true;
}

}  // namespace

TlsSettings load_tls_settings_from(const std::string& dir) {
    // The library's own clean-up at exit would free every table it built,
    // in every session as it ends: work (and copies of the daemon's pages)
    // for memory the kernel takes back anyway.
    (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    TlsSettings settings;
    client_leg_context = certificate_context(dir, settings.problem);
    settings.client_leg = static_cast<bool>(client_leg_context);
    if (server_leg_chosen(dir, settings.setting_problems)) {
        server_leg_context = new_context(TLS_client_method());
        // Opportunistic, as mail servers do without DANE: no certificate check.
        if (server_leg_context) SSL_CTX_set_verify(server_leg_context.get(), SSL_VERIFY_NONE, nullptr);
    } else {
        server_leg_context.reset();
    }
    settings.server_leg = static_cast<bool>(server_leg_context);
    outbound_passthrough = passthrough_chosen(dir, settings.setting_problems);
    warm_up_tls(client_leg_context.get(), server_leg_context.get());
    return settings;
}

TlsSettings load_tls_settings() { return load_tls_settings_from(paths::tls_settings_dir); }

SSL_CTX* tls_client_leg_context() { return client_leg_context.get(); }
SSL_CTX* tls_server_leg_context() { return server_leg_context.get(); }

bool tls_client_leg_on() { return static_cast<bool>(client_leg_context); }
bool tls_server_leg_on() { return static_cast<bool>(server_leg_context); }
bool tls_outbound_passthrough() { return outbound_passthrough; }

bool tls_rotate_ticket_key() { return client_leg_context && ticket_keys.rotate_if_due(); }

int tls_ticket_key_wait_ms() {
    if (!client_leg_context) return -1;
    constexpr int ms_per_second = 1000;
    // At least a second: a key that could not be made is tried again, not in a spin.
    return static_cast<int>(std::max<std::time_t>(1, ticket_keys.seconds_to_rotation())) * ms_per_second;
}

bool tls_accept(int fd) { return handshake(fd, client_leg_context.get(), true); }
bool tls_connect(int fd) { return handshake(fd, server_leg_context.get(), false); }
bool tls_active(int fd) { return stream_of(fd) != nullptr; }
// Decrypted bytes have already left the socket, so a poll on the descriptor would not report them.
// Ask here before waiting for more.
bool tls_pending(int fd) {
    SSL* stream = stream_of(fd);
    return stream && SSL_pending(stream) > 0;
}

ssize_t tls_read(int fd, char* buffer, std::size_t size, int wait_ms) {
    SSL* stream = stream_of(fd);
    if (!stream) return -1;
    const SigpipeHeld held;
    // One record may come in several pieces: the whole read keeps to wait_ms.
    const auto end = platform::Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    for (;;) {
        ERR_clear_error();
        const int got = SSL_read(stream, buffer, static_cast<int>(size));
        if (got > 0) return got;
        const int error = SSL_get_error(stream, got);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - platform::Clock::now()).count();
        const int wait = wait_ms < 0 ? -1 : static_cast<int>(std::max<long long>(left, 0));
        if (!wants_io(error) || !wait_for(fd, error, wait)) {
            ERR_clear_error();
            return -1;
        }
    }
}

int tls_write_all(int fd, std::string_view bytes) {
    SSL* stream = stream_of(fd);
    if (!stream) return -1;
    const SigpipeHeld held;
    while (!bytes.empty()) {
        ERR_clear_error();
        const int sent = SSL_write(stream, bytes.data(), static_cast<int>(bytes.size()));
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int error = SSL_get_error(stream, sent);
        if (!wants_io(error) || !wait_for(fd, error, platform::deadline_remaining_ms())) {
            ERR_clear_error();
            return -1;
        }
    }
    return 0;
}

// The slot is emptied but not removed, because a slot's position is its descriptor number.
void tls_forget(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (fd >= 0 && index < streams.size()) streams[index].reset();
}

}  // namespace tarnwick
