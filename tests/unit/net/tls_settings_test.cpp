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

// Each test writes its files into dir and then calls load(). The tls_client_leg_on() and
// tls_server_leg_on() checks take no settings and are read after load(), so a test has to load
// again after changing a file.
class TlsSettingsTest : public testing::TempDirTest {
protected:
    // A self-signed certificate and its key, named by prefix.
    void make_pair(const std::string& prefix) {
        // The -nodes option leaves the key without a passphrase, so openssl asks for nothing.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                    "-subj /CN=t -keyout " + (dir / (prefix + "key.pem")).string() + " -out " +
                                    (dir / (prefix + "cert.pem")).string() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // A key that group or others can read is refused, so the mode is set here whatever the
        // umask was.
        fs::permissions(dir / (prefix + "key.pem"), fs::perms::owner_read | fs::perms::owner_write);
    }
    TlsSettings load() { return load_tls_settings_from(dir.string()); }
};

TEST_F(TlsSettingsTest, NothingThereIsNoTlsAndNoComplaint) {
    const TlsSettings settings = load();
    EXPECT_FALSE(settings.client_leg);
    EXPECT_FALSE(settings.server_leg);
    // An empty directory is a normal state with no problem text, whereas a certificate whose key
    // is missing is reported, as key_missing shows below.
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
    // The second pair supplies a key that is valid in itself but belongs to another certificate.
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
        // Both files are written anew each round, because the case before may have overwritten or
        // removed one.
        make_pair("");
        c.spoil();
        const bool key_private = std::string(c.name) != "key_readable_by_others";
        // Spoiling can replace the key file, so its private mode is set again. Otherwise the
        // refusal could be about permissions and hide the reason under test. The case about
        // permissions is left as it is, and so is a key that was removed.
        if (key_private && fs::exists(dir / "key.pem"))
            fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
        const TlsSettings settings = load();
        EXPECT_FALSE(settings.client_leg) << c.name;
        EXPECT_FALSE(tls_client_leg_on()) << c.name;
        EXPECT_NE(settings.problem.find(c.reason), std::string::npos) << c.name << ": " << settings.problem;
    }
}

TEST_F(TlsSettingsTest, ServerLegOnlyOnOpportunistic) {
    // The first word decides and its case matters: blanks around it and further words do no harm,
    // but "Opportunistic" leaves the leg off. No certificate is made here, so the server leg does
    // not depend on one.
    for (const auto& [content, on] : {std::pair{"opportunistic\n", true}, std::pair{"  opportunistic  extra\n", true},
                                      std::pair{"off\n", false}, std::pair{"Opportunistic\n", false}, std::pair{"", false}}) {
        write("server", content);
        EXPECT_EQ(load().server_leg, on) << content;
        EXPECT_EQ(tls_server_leg_on(), on) << content;
    }
}

}  // namespace
}  // namespace tarnwick
