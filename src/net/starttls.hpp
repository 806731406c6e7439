#pragma once

namespace tarnwick {

// What became of an offer of TLS to a server that announced STARTTLS.
enum class TlsUpgrade {
    plain,    // the server refused STARTTLS: the connection goes on in plain text
    secured,  // the connection now carries TLS; the server expects a new greeting
    broken,   // the handshake failed or the link was lost: the connection cannot be used
};

// Sends STARTTLS, reads the whole reply and, on a 2xx reply, starts TLS as
// the server's client.
TlsUpgrade upgrade_to_tls(int server);

// The same in two steps, so that other work can go on while the server
// answers: the command (false when it could not be sent), then its reply
// and the handshake.
bool send_starttls(int server);
TlsUpgrade finish_tls_upgrade(int server);

}  // namespace tarnwick
