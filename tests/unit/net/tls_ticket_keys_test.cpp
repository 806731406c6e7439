// The session ticket keys, on a clock of the test's own, with real handshakes
// in memory: a client resumes within a key's time, the key changes on time,
// a ticket of the key before it is still taken (and renewed), an older one
// is not, and a process whose keys are out of date seals no ticket.
#include "net/tls_ticket_keys.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/timeouts.hpp"

namespace tarnwick {
namespace {

constexpr std::time_t life = timeouts::tls_ticket_key_seconds;

struct Free {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* stream) const { SSL_free(stream); }
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;
using Session = Owned<SSL_SESSION>;

Owned<SSL_CTX> serving_context() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> certificate(X509_new());
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    SSL_CTX_use_certificate(context.get(), certificate.get());
    SSL_CTX_use_PrivateKey(context.get(), key.get());
    SSL_CTX_set_num_tickets(context.get(), 1);
    return context;
}

class TicketKeysTest : public ::testing::TestWithParam<int> {
protected:
    std::time_t now = 1'700'000'000;
    TicketKeys keys{[this] { return now; }};
    Owned<SSL_CTX> server = serving_context();
    Owned<SSL_CTX> client{SSL_CTX_new(TLS_client_method())};

    void SetUp() override {
        ASSERT_TRUE(keys.rotate_if_due());
        keys.seal_tickets_of(server.get());
        SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(client.get(), GetParam());
        SSL_CTX_set_max_proto_version(client.get(), GetParam());
    }

    struct Connection {
        bool resumed = false;
        Session ticket;  // what the client keeps for its next connection, when it got a ticket
    };

    // One handshake and a line each way, offering the session when there is one.
    Connection connect(const Session& offered = nullptr) {
        Owned<SSL> serving(SSL_new(server.get())), asking(SSL_new(client.get()));
        BIO* server_end = nullptr;
        BIO* client_end = nullptr;
        EXPECT_EQ(BIO_new_bio_pair(&server_end, 0, &client_end, 0), 1);
        SSL_set_bio(serving.get(), server_end, server_end);
        SSL_set_bio(asking.get(), client_end, client_end);
        SSL_set_accept_state(serving.get());
        SSL_set_connect_state(asking.get());
        if (offered) SSL_set_session(asking.get(), offered.get());
        char line[4] = "hi\n", back[4];
        bool sent = false, read = false, answered = false, done = false;
        for (int round = 0; round < 16 && !done; ++round) {
            (void)SSL_do_handshake(asking.get());
            (void)SSL_do_handshake(serving.get());
            if (!SSL_is_init_finished(asking.get()) || !SSL_is_init_finished(serving.get())) continue;
            if (!sent) sent = SSL_write(asking.get(), line, 3) > 0;
            if (!read) read = SSL_read(serving.get(), back, sizeof back) > 0;
            if (read && !answered) answered = SSL_write(serving.get(), line, 3) > 0;
            if (answered) done = SSL_read(asking.get(), back, sizeof back) > 0;
        }
        EXPECT_TRUE(done);
        Connection result;
        result.resumed = SSL_session_reused(asking.get()) == 1;
        Session session(SSL_get1_session(asking.get()));
        if (session && SSL_SESSION_has_ticket(session.get())) result.ticket = std::move(session);
        // Ended cleanly, as a session does: the library forgets a session that was not.
        (void)SSL_shutdown(asking.get());
        (void)SSL_shutdown(serving.get());
        return result;
    }

    // The name of the key a ticket was sealed with: its first bytes.
    static TicketKeys::Name sealed_with(const Session& session) {
        const unsigned char* ticket = nullptr;
        std::size_t length = 0;
        SSL_SESSION_get0_ticket(session.get(), &ticket, &length);
        TicketKeys::Name name{};
        if (length >= name.size()) std::memcpy(name.data(), ticket, name.size());
        return name;
    }
};

TEST_P(TicketKeysTest, ResumedWithinAKeysTimeAndTheKeyChangesOnTime) {
    const TicketKeys::Name first_key = keys.current_name();
    Connection full = connect();
    ASSERT_FALSE(full.resumed);
    ASSERT_TRUE(full.ticket);
    EXPECT_EQ(sealed_with(full.ticket), first_key);

    // Two resumptions within the key's time.
    now += life / 2;
    Connection again = connect(full.ticket);
    EXPECT_TRUE(again.resumed);
    ASSERT_TRUE(again.ticket);
    Connection third = connect(again.ticket);
    EXPECT_TRUE(third.resumed);
    ASSERT_TRUE(third.ticket);
    EXPECT_FALSE(keys.rotate_if_due());
    EXPECT_EQ(keys.current_name(), first_key);
    EXPECT_EQ(keys.seconds_to_rotation(), life - life / 2);

    // Its time is over: a new key; a ticket of the old one is still taken,
    // and the client gets one of the new key.
    now += life - life / 2;
    EXPECT_TRUE(keys.rotate_if_due());
    const TicketKeys::Name second_key = keys.current_name();
    EXPECT_NE(second_key, first_key);
    Connection after = connect(third.ticket);
    EXPECT_TRUE(after.resumed);
    ASSERT_TRUE(after.ticket);
    EXPECT_EQ(sealed_with(after.ticket), second_key);

    // One more period: the first key is gone, its tickets mean a full handshake.
    now += life;
    EXPECT_TRUE(keys.rotate_if_due());
    EXPECT_FALSE(connect(third.ticket).resumed);
    EXPECT_TRUE(connect(after.ticket).resumed);
}

// A session forked before the daemon made its new key seals no ticket with the
// old one after that key's time; it still opens what it may.
TEST_P(TicketKeysTest, KeysOutOfDateSealNoTicket) {
    Connection full = connect();
    ASSERT_TRUE(full.ticket);
    now += life;  // no rotation in this process
    EXPECT_TRUE(connect(full.ticket).resumed);
    EXPECT_FALSE(connect().ticket);  // a full handshake: no ticket of the old key
    now += life;
    EXPECT_FALSE(connect(full.ticket).resumed);
}

INSTANTIATE_TEST_SUITE_P(Versions, TicketKeysTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& version) {
                             return version.param == TLS1_2_VERSION ? std::string("tls12") : std::string("tls13");
                         });

}  // namespace
}  // namespace tarnwick
