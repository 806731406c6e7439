#include "net/tls_ticket_keys.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "common/timeouts.hpp"

namespace tarnwick {

namespace {

constexpr std::time_t key_life = timeouts::tls_ticket_key_seconds;
constexpr const char* mac_digest = "SHA256";

// The callback's answers to the library.
constexpr int no_ticket = 0, ticket_taken = 1, ticket_taken_renew = 2, ticket_error = -1;

int ticket_keys_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void erase(std::optional<TicketKeys::Key>& key) {
    if (key) OPENSSL_cleanse(&*key, sizeof *key);
    key.reset();
}

bool use_mac_key(EVP_MAC_CTX* mac, const TicketKeys::Key& key) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.mac_key.data()),
                                          key.mac_key.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mac_digest), 0),
        OSSL_PARAM_construct_end()};
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// The library asks for a key to seal a new ticket (sealing set) or to open
// one a client brought back (name holds the ticket's key name).
int on_ticket(SSL* stream, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
              int sealing) {
    const auto* keys =
        static_cast<const TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(stream), ticket_keys_index()));
    if (!keys) return no_ticket;
    if (sealing) {
        const TicketKeys::Key* key = keys->sealing_key();
        if (!key) return no_ticket;
        const int iv_length = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
        std::memcpy(name, key->name.data(), key->name.size());
        if (RAND_bytes(iv, iv_length) != 1 ||
            EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher_key.data(), iv) != 1 ||
            !use_mac_key(mac, *key))
            return ticket_error;
        return ticket_taken;
    }
    bool renew = false;
    const TicketKeys::Key* key = keys->key_named(name, renew);
    if (!key) return no_ticket;  // a full handshake, as for a client without a ticket
    if (!use_mac_key(mac, *key) ||
        EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher_key.data(), iv) != 1)
        return ticket_error;
    return renew ? ticket_taken_renew : ticket_taken;
}

}  // namespace

TicketKeys::TicketKeys(Clock clock) : clock_(std::move(clock)) {}

TicketKeys::~TicketKeys() {
    erase(current_);
    erase(previous_);
}

std::time_t TicketKeys::age(const Key& key) const { return clock_() - key.made; }

bool TicketKeys::rotate_if_due() {
    if (current_ && age(*current_) < key_life) return false;
    Key fresh;
    fresh.made = clock_();
    if (RAND_bytes(fresh.name.data(), static_cast<int>(fresh.name.size())) != 1 ||
        RAND_priv_bytes(fresh.cipher_key.data(), static_cast<int>(fresh.cipher_key.size())) != 1 ||
        RAND_priv_bytes(fresh.mac_key.data(), static_cast<int>(fresh.mac_key.size())) != 1) {
        OPENSSL_cleanse(&fresh, sizeof fresh);
        // Without a new key no old one stays in use past its time.
        if (current_ && age(*current_) >= 2 * key_life) erase(current_);
        return false;
    }
    erase(previous_);
    previous_ = current_;
    if (current_) OPENSSL_cleanse(&*current_, sizeof *current_);
    current_ = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
    return true;
}

std::time_t TicketKeys::seconds_to_rotation() const {
    return current_ ? std::max<std::time_t>(0, key_life - age(*current_)) : 0;
}

void TicketKeys::seal_tickets_of(ssl_ctx_st* context) const {
    SSL_CTX_set_ex_data(context, ticket_keys_index(), const_cast<TicketKeys*>(this));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, on_ticket);
}

TicketKeys::Name TicketKeys::current_name() const { return current_ ? current_->name : Name{}; }

const TicketKeys::Key* TicketKeys::sealing_key() const {
    return current_ && age(*current_) >= 0 && age(*current_) < key_life ? &*current_ : nullptr;
}

const TicketKeys::Key* TicketKeys::key_named(const unsigned char* name, bool& renew) const {
    for (const std::optional<Key>* key : {&current_, &previous_}) {
        if (!*key || std::memcmp((*key)->name.data(), name, name_length) != 0) continue;
        // A key is taken for a ticket for two periods from when it was made.
        const std::time_t key_age = age(**key);
        if (key_age < 0 || key_age >= 2 * key_life) return nullptr;
        renew = key_age >= key_life || key == &previous_;
        return &**key;
    }
    return nullptr;
}

}  // namespace tarnwick
