#pragma once
#include <cstdint>

namespace tarnwick {

// MD5 message digest as RFC 1321 defines it, computed incrementally.
struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t count[2];  // bits hashed, low word first
    unsigned char buffer[64];
};

void md5_init(Md5Context& context);
void md5_update(Md5Context& context, const unsigned char* input, std::uint32_t length);
// Pads, writes the 16 digest bytes and wipes the context.
void md5_final(unsigned char digest[16], Md5Context& context);

}  // namespace tarnwick
