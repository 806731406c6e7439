#pragma once
#include <array>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>

struct ssl_ctx_st;  // the TLS library's context

// The keys that seal the TLS session tickets the proxy gives its clients, so
// that a client's next connection, whichever session serves it, skips the
// certificate work. A new key comes every timeouts::tls_ticket_key_seconds;
// a ticket sealed with the key before it is still taken back for as long
// again (and the client is given a new one), then that key is erased.
// Whoever learns a key can open the tickets of its own two periods only,
// not those of the daemon's whole life.
namespace tarnwick {

class TicketKeys {
public:
    using Clock = std::function<std::time_t()>;
    static constexpr std::size_t name_length = 16;
    static constexpr std::size_t secret_length = 32;
    using Name = std::array<unsigned char, name_length>;

    struct Key {
        Name name{};
        std::array<unsigned char, secret_length> cipher_key{};  // AES-256-CBC
        std::array<unsigned char, secret_length> mac_key{};     // HMAC-SHA256
        std::time_t made = 0;
    };

    explicit TicketKeys(Clock clock);
    ~TicketKeys();
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;

    // A new key when there is none or the current one has had its time; the
    // one it replaces is kept for taking tickets back. True when it changed.
    bool rotate_if_due();
    // Seconds until rotate_if_due makes a new key (0: due now).
    std::time_t seconds_to_rotation() const;
    // The context's tickets are sealed and opened with these keys, which
    // must outlive it.
    void seal_tickets_of(ssl_ctx_st* context) const;
    // The current key's name (all zeros when there is none).
    Name current_name() const;

    // The key a new ticket is sealed with: the current one while it has its
    // time (a process whose keys are older than that seals none).
    const Key* sealing_key() const;
    // The key of a ticket's name while tickets of it are taken back; renew is
    // set when the client is to get a ticket of the current key instead.
    const Key* key_named(const unsigned char* name, bool& renew) const;

private:
    std::time_t age(const Key& key) const;

    Clock clock_;
    std::optional<Key> current_, previous_;
};

}  // namespace tarnwick
