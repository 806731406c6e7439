#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct ssl_ctx_st;  // the TLS library's context

// TLS on either leg of the proxy, each an operator's choice. A connection is
// a descriptor that may carry a TLS stream: once TLS has started on it, the
// line I/O reads and writes through the stream, so every conversation runs
// the same code with or without TLS. The contexts (the certificate and key
// for the client leg, the client context for the server leg) are made once
// by the daemon before it forks; sessions inherit them.
namespace tarnwick {

// What the daemon made of its TLS settings.
struct TlsSettings {
    bool client_leg = false;  // a certificate and key are loaded: clients are offered STARTTLS
    bool server_leg = false;  // STARTTLS is used wherever a server offers it
    std::string problem;      // why the client leg is off although its files are there
    std::vector<std::string> setting_problems;  // a word of dir/server or dir/outbound that is not theirs
};

// Reads dir/cert.pem, dir/key.pem and the first words of dir/server and
// dir/outbound, and makes the contexts. A key readable by group or others, a key that does not
// match the certificate, or a file that does not parse leaves the client leg
// off (never half made) and says why.
TlsSettings load_tls_settings_from(const std::string& dir);
TlsSettings load_tls_settings();

bool tls_client_leg_on();
bool tls_server_leg_on();
// dir/outbound says "passthrough": a client that may relay by its network
// gets the real server's own STARTTLS when it mails outside the relay domains.
bool tls_outbound_passthrough();

// Replaces the key that seals the client leg's session tickets once its time
// has come (the one before it still opens tickets); true when it did. A
// process forked before seals no ticket with the old key after its time.
bool tls_rotate_ticket_key();
// Milliseconds until that time; -1 without a client leg.
int tls_ticket_key_wait_ms();

// Starts TLS on a connection, as the server of a client or as the client of
// a server; the handshake keeps to its own time. True when the connection
// now carries TLS; after false it cannot be used any more.
bool tls_accept(int fd);
bool tls_connect(int fd);

// Whether a connection carries TLS.
bool tls_active(int fd);

// For the line I/O of a connection that carries TLS. A read waits at most
// wait_ms (-1: without bound): bytes read, 0 at the end of the stream, -1 on
// an error or when the time passed (errno ETIMEDOUT). A write sends every
// byte within the current step's time: 0 or -1.
ssize_t tls_read(int fd, char* buffer, std::size_t size, int wait_ms);
int tls_write_all(int fd, std::string_view bytes);
// Whether decrypted bytes wait in the stream.
bool tls_pending(int fd);

// The descriptor is being closed: its stream ends with it.
void tls_forget(int fd);

// The contexts themselves (none when the leg is off), for measuring them.
ssl_ctx_st* tls_client_leg_context();
ssl_ctx_st* tls_server_leg_context();

}  // namespace tarnwick
