// The operator's TLS settings: a client leg only with a matching certificate
// and a private key, the server leg only on "opportunistic".
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "net/tls.hpp"

#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Each test fills the directory dir and calls load() on it. Besides the returned settings, the
// tests ask functions such as tls_client_leg_on(), which take no argument and answer for the
// process, so they are meaningful only after load().
class TlsSettingsTest : public testing::TempDirTest {
protected:
    // A self-signed certificate and its key, named by prefix.
    void make_pair(const std::string& prefix) {
        // Needs the openssl program on the path. The key has no passphrase, and an empty prefix
        // gives key.pem and cert.pem, the names the loader reads; a second call replaces them.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                    "-subj /CN=t -keyout " + (dir / (prefix + "key.pem")).string() + " -out " +
                                    (dir / (prefix + "cert.pem")).string() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The loader refuses a key that group or others can read, so the mode is set here whatever
        // openssl and the umask left.
        fs::permissions(dir / (prefix + "key.pem"), fs::perms::owner_read | fs::perms::owner_write);
    }
    TlsSettings load() { return load_tls_settings_from(dir.string()); }
};

TEST_F(TlsSettingsTest, NothingThereIsNoTlsAndNoComplaint) {
    const TlsSettings settings = load();
    EXPECT_FALSE(settings.client_leg);
    EXPECT_FALSE(settings.server_leg);
    // An empty problem tells TLS that was never set up from TLS that was set up wrongly.
    EXPECT_EQ(settings.problem, "");
    EXPECT_FALSE(tls_client_leg_on());
}

TEST_F(TlsSettingsTest, CertificateAndKeyMakeTheClientLeg) {
    make_pair("");
    const TlsSettings settings = load();
    EXPECT_TRUE(settings.client_leg) << settings.problem;
    EXPECT_TRUE(tls_client_leg_on());
    EXPECT_FALSE(settings.server_leg);
}

// Each refusal leaves the client leg off, never half made, and says why.
TEST_F(TlsSettingsTest, RefusedKeysAndFiles) {
    make_pair("");
    make_pair("other-");
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"key_readable_by_others", [&] { fs::permissions(dir / "key.pem", fs::perms::others_read, fs::perm_options::add); },
         "readable by group or others"},
        {"key_of_another_certificate", [&] { fs::copy_file(dir / "other-key.pem", dir / "key.pem", fs::copy_options::overwrite_existing); },
         "does not match the certificate"},
        {"certificate_that_does_not_parse", [&] { write("cert.pem", "not a certificate\n"); }, "does not hold a usable certificate"},
        {"key_that_does_not_parse", [&] { write("key.pem", "not a key\n"); }, "does not hold a usable private key"},
        {"key_missing", [&] { fs::remove(dir / "key.pem"); }, "is missing"},
    };
    for (const auto& c : cases) {
        // A fresh pair for each case, so that the damage of the one before does not carry over.
        make_pair("");
        c.spoil();
        // The key goes back to owner only after the spoiling, so that a copied or rewritten key is
        // refused for the reason under test and not for its mode. The case about the mode is left
        // as spoiled, and key_missing has no file to change.
        const bool key_private = std::string(c.name) != "key_readable_by_others";
        if (key_private && fs::exists(dir / "key.pem"))
            fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
        const TlsSettings settings = load();
        EXPECT_FALSE(settings.client_leg) << c.name;
        EXPECT_FALSE(tls_client_leg_on()) << c.name;
        EXPECT_NE(settings.problem.find(c.reason), std::string::npos) << c.name << ": " << settings.problem;
    }
}

// Each word its reading; any other word is said, and read the safe way: the
// server leg on (a failed handshake falls back to plain text), outbound TLS
// terminated (the proxy sees the mail).
TEST_F(TlsSettingsTest, ServerAndOutboundWordsAndTheSafeReadingOfAnyOther) {
    // For "server", on means the server leg; for "outbound", it means passthrough. Only the first
    // word counts, leading spaces are skipped and case matters: "Opportunistic" is an unknown
    // word, so it turns the leg on and is reported. An empty server file reads like none at all.
    const struct {
        const char* file;
        const char* content;  // nullptr: no file
        bool on;
        bool said;
    } cases[] = {
        {"server", nullptr, false, false},        {"server", "opportunistic\n", true, false},
        {"server", "  opportunistic  extra\n", true, false}, {"server", "off\n", false, false},
        {"server", "", false, false},             {"server", "opportunistc\n", true, true},
        {"server", "Opportunistic\n", true, true}, {"server", "of\n", true, true},
        {"outbound", nullptr, false, false},      {"outbound", "passthrough\n", true, false},
        {"outbound", "terminate\n", false, false}, {"outbound", "passthru\n", false, true},
        {"outbound", "Passthrough\n", false, true},
    };
    for (const auto& c : cases) {
        // Both files go, or one left by an earlier case would still be read: the "of" in server
        // would add its complaint to the next case, which expects none.
        fs::remove(dir / "server");
        fs::remove(dir / "outbound");
        if (c.content) write(c.file, c.content);
        const TlsSettings settings = load();
        const bool on = std::string(c.file) == "server" ? settings.server_leg : tls_outbound_passthrough();
        EXPECT_EQ(on, c.on) << c.file << ": " << (c.content ? c.content : "no file");
        if (std::string(c.file) == "server") {
            EXPECT_EQ(tls_server_leg_on(), c.on);
        }
        // Has to stop the test on a mismatch, since the first element is read below.
        ASSERT_EQ(settings.setting_problems.size(), c.said ? 1u : 0u) << c.file << ": " << (c.content ? c.content : "");
        if (c.said) {
            EXPECT_TRUE(settings.setting_problems[0].starts_with((dir / c.file).string() + " holds \""))
                << settings.setting_problems[0];
        }
    }
}

}  // namespace
}  // namespace tarnwick
