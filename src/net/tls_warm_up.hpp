#pragma once
#include <openssl/ssl.h>

// Every session is a fresh fork of the daemon. Whatever the TLS library
// builds lazily on first use (the algorithm fetches and their caches, the
// site's key in the form the provider signs with, a certificate's parsed
// key, the error strings) would be built again in each session, at a cost
// several times that of the handshake's own cryptography, and would fill
// each session's private memory. A few whole handshakes in memory in the
// daemon, before the first fork, build it once for all sessions to share.
namespace tarnwick {

// server_context: the client leg's (the site's certificate), or none;
// client_context: the server leg's, or none. Each context there is warmed
// with a handshake against a counterpart made for the purpose (a certificate
// of each kind real servers use, for the server leg). Nothing is kept.
void warm_up_tls(SSL_CTX* server_context, SSL_CTX* client_context);

// One whole handshake between the two contexts over a pair of memory pipes,
// and a line each way after it; false when it did not come about. (The
// warm-up's step, and the measure of what the handshakes themselves cost.)
bool handshake_in_memory(SSL_CTX* server_context, SSL_CTX* client_context);

}  // namespace tarnwick
