/*
 * Computes SipHash-2-4, a 64-bit hash of a text under a 128-bit secret, and draws such secrets
 * from the kernel. The secret's two words fill the four state words; the text is then absorbed
 * eight bytes at a time, with its length in the last word, and further rounds mix the state before
 * it is folded into one. The same secret and text give the same hash on any machine, as the words
 * are put together byte by byte.
 */
#include "scan/keyed_hash.hpp"

#include <cerrno>
#include <cstddef>
#include <sys/random.h>

namespace tarnwick {

namespace {

constexpr int compression_rounds = 2;
constexpr int finalization_rounds = 4;

// bits must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotate_left(std::uint64_t value, int bits) { return value << bits | value >> (64 - bits); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate_left(v1, 13);
        v1 ^= v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate_left(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate_left(v1, 17);
        v1 ^= v2;
        v2 = rotate_left(v2, 32);
    }
    void absorb(std::uint64_t word) {
        v3 ^= word;
        for (int n = 0; n < compression_rounds; ++n) round();
        v0 ^= word;
    }
};

// Eight bytes as a little-endian word, whatever the machine's order.
std::uint64_t word_at(const unsigned char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t n = 0; n < count; ++n) word |= std::uint64_t{bytes[n]} << (8 * n);
    return word;
}

}  // namespace

std::optional<HashSecret> HashSecret::from_kernel() {
    std::uint64_t words[2];
    auto* bytes = reinterpret_cast<unsigned char*>(words);
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until both words are full; a secret is never returned half filled.
    while (got < sizeof words) {
        const ssize_t read = getrandom(bytes + got, sizeof words - got, 0);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return std::nullopt;
        got += static_cast<std::size_t>(read);
    }
    return HashSecret{words[0], words[1]};
}

std::uint64_t keyed_hash(const HashSecret& secret, std::string_view text) {
    SipState state{secret.first ^ 0x736f6d6570736575ull, secret.second ^ 0x646f72616e646f6dull,
                   secret.first ^ 0x6c7967656e657261ull, secret.second ^ 0x7465646279746573ull};
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole_words = text.size() / 8;
    for (std::size_t n = 0; n < whole_words; ++n) state.absorb(word_at(bytes + 8 * n, 8));
    const std::size_t rest = text.size() % 8;
    // At most 7 bytes are left, so the top byte is free for the length modulo 256. "abc" gives
    // 0x0300000000636261. This word is absorbed even when no bytes are left, so an empty text is
    // hashed too.
    state.absorb(word_at(bytes + 8 * whole_words, rest) | std::uint64_t{text.size() & 0xff} << 56);
    state.v2 ^= 0xff;
    for (int n = 0; n < finalization_rounds; ++n) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace tarnwick
