/*
 * Turns a message held in a string into its three checksum texts, and a hand-normalised text into
 * the MD5 hex they are compared with. checksums_of returns a value with ==, so a test can run one
 * message at the chunk sizes from cuts() and compare the results whole.
 */
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "checksum/checksum_driver.hpp"
#include "checksum/md5.hpp"

namespace tarnwick::testing {

inline std::string md5_hex(const std::string& text) {
    Md5Context context;
    md5_init(context);
    md5_update(context, reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::uint32_t>(text.size()));
    unsigned char digest[16];
    md5_final(digest, context);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

inline const std::string zeros = checksum_io::no_checksum;

struct Checksums {
    int result = 0;
    std::string body, fuzzy1, fuzzy2;
    bool operator==(const Checksums&) const = default;
};

// The three texts of a message held in memory, its body read in chunks of the given size.
inline Checksums checksums_of(const std::string& message, int chunk = checksum_io::read_buffer) {
    // fmemopen takes a writable buffer, hence the copy, which must live until fclose.
    std::string copy = message;
    std::FILE* file = fmemopen(copy.data(), copy.size(), "r");
    // Room for 32 hex digits and the terminator. The starting text shows a test whether the call
    // wrote anything.
    char body[33] = "untouched", fuzzy1[33] = "untouched", fuzzy2[33] = "untouched";
    Checksums out;
    out.result = compute_checksums_from(file, body, fuzzy1, fuzzy2, chunk);
    std::fclose(file);
    out.body = body;
    out.fuzzy1 = fuzzy1;
    out.fuzzy2 = fuzzy2;
    return out;
}

// Chunk sizes that cut every structure somewhere.
inline std::vector<int> cuts() { return {1, 2, 3, 4, 5, 7, 8, 11, 13, 16, 17, 31, 64, 97, 128, 1000, 1021, 4096}; }

}  // namespace tarnwick::testing
