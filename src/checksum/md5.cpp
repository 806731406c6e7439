/*
 * Computes an MD5 digest over input that arrives in pieces of any size, keeping what must survive
 * between calls in the caller's context. Updates run transform on each full 64-byte block and
 * leave the remainder in the buffer; the final call pads through the same update path. The bit
 * count serves twice, as the length that closes the message and as the fill level of the buffer. A
 * context needs md5_init before its first update, and again after md5_final, which leaves it all
 * zeros.
 */
#include "checksum/md5.hpp"

#include <cstring>

namespace tarnwick {

namespace {

constexpr std::uint32_t initial_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must stay within 1 to 31, since a shift by 32 is undefined; the shift table holds 4 to 23.
inline std::uint32_t rotate_left(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so neither the machine's byte order nor the alignment of p matters: 01 02 03
// 04 gives 0x04030201.
std::uint32_t load_le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A bitwise choice without a branch: where x has a 1 the bit of y comes out, elsewhere that of z.
inline std::uint32_t f_round(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: 1 takes x, 0 takes y.
inline std::uint32_t g_round(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t h_round(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t i_round(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One step of a round: a = b + ((a + f(b, c, d) + word + constant) <<< shift).
template <std::uint32_t (*Round)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                 int index) {
    a = b + rotate_left(a + Round(b, c, d) + word + sines[index], shifts[index]);
}

// The four rounds of sixteen steps, written out so that the compiler keeps
// everything in registers; the word order of each round is the RFC's.
void transform(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 16; i += 4) {
        // Each step changes only its first argument, and the next step reads that new value. After
        // four steps the roles are back in place, so the loop advances by four.
        step<f_round>(a, b, c, d, x[i], i);
        step<f_round>(d, a, b, c, x[i + 1], i + 1);
        step<f_round>(c, d, a, b, x[i + 2], i + 2);
        step<f_round>(b, c, d, a, x[i + 3], i + 3);
    }
    for (int i = 16; i < 32; i += 4) {
        // For i = 16 to 19 the index gives words 1, 6, 11 and 0.
        step<g_round>(a, b, c, d, x[(5 * i + 1) % 16], i);
        step<g_round>(d, a, b, c, x[(5 * (i + 1) + 1) % 16], i + 1);
        step<g_round>(c, d, a, b, x[(5 * (i + 2) + 1) % 16], i + 2);
        step<g_round>(b, c, d, a, x[(5 * (i + 3) + 1) % 16], i + 3);
    }
    for (int i = 32; i < 48; i += 4) {
        // For i = 32 to 35 the index gives words 5, 8, 11 and 14.
        step<h_round>(a, b, c, d, x[(3 * i + 5) % 16], i);
        step<h_round>(d, a, b, c, x[(3 * (i + 1) + 5) % 16], i + 1);
        step<h_round>(c, d, a, b, x[(3 * (i + 2) + 5) % 16], i + 2);
        step<h_round>(b, c, d, a, x[(3 * (i + 3) + 5) % 16], i + 3);
    }
    for (int i = 48; i < 64; i += 4) {
        step<i_round>(a, b, c, d, x[(7 * i) % 16], i);
        step<i_round>(d, a, b, c, x[(7 * (i + 1)) % 16], i + 1);
        step<i_round>(c, d, a, b, x[(7 * (i + 2)) % 16], i + 2);
        step<i_round>(b, c, d, a, x[(7 * (i + 3)) % 16], i + 3);
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_init(Md5Context& context) {
    std::memcpy(context.state, initial_state, sizeof context.state);
    context.count[0] = context.count[1] = 0;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void md5_update(Md5Context& context, const unsigned char* input, std::uint32_t length) {
    // Bits to bytes, then modulo the block size: 560 bits are 70 bytes, so 6 are waiting.
    std::uint32_t used = (context.count[0] >> 3) & 63;
    const std::uint32_t bits = length << 3;
    context.count[0] += bits;
    // An unsigned sum smaller than its addend has wrapped, so carry into the high word.
    if (context.count[0] < bits) ++context.count[1];
    // The top three bits of length, which the shift by 3 pushed out of the low word.
    context.count[1] += length >> 29;
    std::uint32_t offset = 0;
    if (used > 0) {
        const std::uint32_t room = 64 - used;
        // An exact fit goes on to transform, so the buffer is never left full between calls.
        if (length < room) {
            std::memcpy(context.buffer + used, input, length);
            return;
        }
        std::memcpy(context.buffer + used, input, room);
        transform(context.state, context.buffer);
        offset = room;
        used = 0;
    }
    for (; offset + 64 <= length; offset += 64) transform(context.state, input + offset);
    std::memcpy(context.buffer, input + offset, length - offset);
}

void md5_final(unsigned char digest[16], Md5Context& context) {
    unsigned char length_bytes[8];
    // The length must be saved first, because the padding updates below advance count too.
    store_le(length_bytes, context.count[0]);
    store_le(length_bytes + 4, context.count[1]);
    const std::uint32_t used = (context.count[0] >> 3) & 63;
    // Brings the fill to 56 modulo 64, always with at least one byte: 3 waiting bytes get 53, and
    // 56 get 64, spilling into another block.
    const std::uint32_t padding = used < 56 ? 56 - used : 120 - used;
    static constexpr unsigned char pad[64] = {0x80};
    md5_update(context, pad, padding);
    // These eight bytes complete the block, so the last transform has run before state is read.
    md5_update(context, length_bytes, 8);
    for (int i = 0; i < 4; ++i) store_le(digest + 4 * i, context.state[i]);
    std::memset(&context, 0, sizeof context);
}

}  // namespace tarnwick
