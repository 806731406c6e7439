#include <gtest/gtest.h>

#include <vector>

#include "net/tls_groups.hpp"

namespace tarnwick {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint16_t x25519 = 0x001d, p256 = 0x0017, p384 = 0x0018, p521 = 0x0019, hybrid = 0x11ec;

Bytes supported(std::initializer_list<std::uint16_t> groups) {
    Bytes body{0, static_cast<unsigned char>(groups.size() * 2)};
    for (const auto group : groups) {
        body.push_back(static_cast<unsigned char>(group >> 8));
        body.push_back(static_cast<unsigned char>(group));
    }
    return body;
}

Bytes shares(std::initializer_list<std::uint16_t> groups) {
    // Each share: its group, a key length of 3, three key bytes.
    const std::size_t length = groups.size() * 7;
    Bytes body{static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    for (const auto group : groups)
        for (const unsigned char byte : {static_cast<unsigned char>(group >> 8), static_cast<unsigned char>(group),
                                         static_cast<unsigned char>(0), static_cast<unsigned char>(3),
                                         static_cast<unsigned char>(1), static_cast<unsigned char>(2),
                                         static_cast<unsigned char>(3)})
            body.push_back(byte);
    return body;
}

TEST(TlsGroups, OnlyAClientWhoseFirstShareIsCostlyButWhoListsAFastGroupIsAsked) {
    struct Case {
        Bytes supported, shares;
        bool ask;
    };
    const Case cases[] = {
        {supported({x25519, p256}), shares({x25519}), false},
        {supported({p384, p521, p256, x25519}), shares({p384}), true},  // some systems' settings
        {supported({p384, p256}), shares({p256, p384}), false},
        {supported({p384, x25519}), shares({p384, x25519}), true},       // the first share would be taken
        {supported({hybrid, x25519}), shares({hybrid, x25519}), true},   // unknown to the library: harmless
        {supported({p384, p521}), shares({p384}), false},                // nothing fast to ask for
        {supported({p384, x25519}), Bytes{0, 0}, true},                  // an empty share list: a retry anyway
        {supported({p384, x25519}), Bytes{}, false},                     // no key share: before TLS 1.3
        {Bytes{0, 3, 0, 0x1d, 0}, shares({p384}), false},                // an odd list length
        {supported({p384, x25519}), Bytes{0, 9, 0, 0x18, 0, 9, 1}, false},  // a share running past its end
        {Bytes{}, shares({p384}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_ask_for_fast_group(c.supported, c.shares), c.ask);
}

}  // namespace
}  // namespace tarnwick
