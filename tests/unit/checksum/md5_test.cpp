/*
 * Checks MD5 against published digests and then against itself: a text hashed whole must give the
 * same digest as the text fed in pieces through init, update and final.
 */
#include "checksum/md5.hpp"

#include <gtest/gtest.h>

#include "checksum_support.hpp"

namespace tarnwick {
namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) EXPECT_EQ(testing::md5_hex(text), digest) << text;
}

TEST(Md5, PiecesOfAnySizeGiveTheSameDigest) {
    std::string text;
    // 300 bytes fill four 64-byte MD5 blocks and leave 44 bytes over, so a partly filled last
    // block is covered too.
    for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
    const std::string whole = testing::md5_hex(text);
    // Sizes up to 130 give pieces shorter than a block, exactly one block long, and longer than
    // two blocks (128 bytes).
    for (std::uint32_t piece = 1; piece <= 130; ++piece) {
        Md5Context context;
        md5_init(context);
        for (std::uint32_t at = 0; at < text.size(); at += piece)
            md5_update(context, reinterpret_cast<const unsigned char*>(text.data()) + at,
                       std::min<std::uint32_t>(piece, static_cast<std::uint32_t>(text.size()) - at));
        unsigned char digest[16];
        md5_final(digest, context);
        char hex[33];
        // Each call writes two digits and a NUL that the next call overwrites, so 33 bytes hold 32
        // digits and the final NUL.
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(hex, whole) << piece;
    }
}

}  // namespace
}  // namespace tarnwick
