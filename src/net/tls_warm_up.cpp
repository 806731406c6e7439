#include "net/tls_warm_up.hpp"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarnwick {

namespace {

// Enough rounds for a TLS 1.2 or 1.3 handshake and the data after it.
constexpr int warm_up_rounds = 16;
// Keys of the counterparts: warming needs their algorithms, not their strength.
constexpr int warm_up_rsa_bits = 1024;
constexpr long warm_up_certificate_seconds = 3600;

struct Free {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* stream) const { SSL_free(stream); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A context that serves a fresh self-signed certificate for a key.
Owned<SSL_CTX> serving_context(Owned<EVP_PKEY> key) {
    Owned<X509> certificate(X509_new());
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    if (!key || !certificate || !context) return nullptr;
    // The small key of a counterpart that proves nothing to anyone.
    SSL_CTX_set_security_level(context.get(), 0);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const unsigned char common_name[] = "warm-up.invalid";
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 || X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), warm_up_certificate_seconds) ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0 ||
        SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
        return nullptr;
    return context;
}

// A client that checks nothing: only the server's work matters here.
Owned<SSL_CTX> asking_context() {
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
    if (context) SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

}  // namespace

// One handshake and a line each way between the two, over a pair of
// memory pipes; false when it did not come about.
bool handshake_in_memory(SSL_CTX* server_context, SSL_CTX* client_context) {
    Owned<SSL> server(SSL_new(server_context));
    Owned<SSL> client(SSL_new(client_context));
    BIO* server_end = nullptr;
    BIO* client_end = nullptr;
    if (!server || !client || BIO_new_bio_pair(&server_end, 0, &client_end, 0) != 1) return false;
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    const char line[] = "EHLO warm-up.invalid\r\n";
    char read_back[sizeof line];
    bool client_sent = false, server_read = false, server_sent = false, client_read = false;
    for (int round = 0; round < warm_up_rounds && !client_read; ++round) {
        (void)SSL_do_handshake(client.get());
        (void)SSL_do_handshake(server.get());
        if (!SSL_is_init_finished(client.get()) || !SSL_is_init_finished(server.get())) continue;
        if (!client_sent) client_sent = SSL_write(client.get(), line, sizeof line - 1) > 0;
        if (!server_read) server_read = SSL_read(server.get(), read_back, sizeof read_back) > 0;
        if (server_read && !server_sent) server_sent = SSL_write(server.get(), line, sizeof line - 1) > 0;
        if (server_sent) client_read = SSL_read(client.get(), read_back, sizeof read_back) > 0;
    }
    return client_read;
}

void warm_up_tls(SSL_CTX* server_context, SSL_CTX* client_context) {
    if (server_context) {
        const Owned<SSL_CTX> asking = asking_context();
        if (asking) (void)handshake_in_memory(server_context, client_context ? client_context : asking.get());
    }
    if (client_context) {
        // Real servers show RSA and ECDSA certificates.
        const Owned<SSL_CTX> rsa = serving_context(Owned<EVP_PKEY>(EVP_RSA_gen(warm_up_rsa_bits)));
        const Owned<SSL_CTX> ecdsa = serving_context(Owned<EVP_PKEY>(EVP_EC_gen("P-256")));
        for (SSL_CTX* serving : {rsa.get(), ecdsa.get()})
            if (serving) (void)handshake_in_memory(serving, client_context);
    }
    ERR_clear_error();
}

}  // namespace tarnwick
