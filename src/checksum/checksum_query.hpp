#pragma once
#include <cstdint>

namespace tarnwick {

// The checksum query datagram; its layout is written down in docs/checksum-datagram.md.
namespace query_format {
inline constexpr int datagram = 124;
inline constexpr int key = 0, key_size = 4;
inline constexpr int hw_addr = 4;
inline constexpr int level = 12;
inline constexpr int body_length = 16, fuzzy1_length = 50, fuzzy2_length = 84;  // each followed by its text
inline constexpr int text = 32;
inline constexpr int scrambled_first = 4, scrambled_last = 119;
inline constexpr int check_byte = 120;
inline constexpr int answer = 256;
inline constexpr std::uint16_t port = 1153;
inline constexpr int answer_wait_seconds = 3;
inline constexpr int waiting_level = 99999;  // levels below it do not wait for an answer
inline constexpr const char* status_file = "/var/log/clearinghouse.info";
}  // namespace query_format

// The per-byte test behind the check byte: a byte counts when it has an odd
// number of set bits.
bool check_bit_test(unsigned char byte);
unsigned char check_count(const unsigned char* datagram, int length);

// Fills the 124-byte datagram; always 0.
int build_query(unsigned char* datagram, const unsigned char hw_addr[6], const char* body, const char* fuzzy1,
                const char* fuzzy2, int level);

// Reports the checksums; 1 when the server answers with the verdict 1, else 0.
// unanswered, when given, is set when a known clearinghouse was asked for its
// verdict and gave none in time.
int query_clearinghouse(const unsigned char hw_addr[6], const char* body, const char* fuzzy1, const char* fuzzy2,
                        int level, bool* unanswered = nullptr);
int query_clearinghouse_with(const char* status_file, std::uint16_t port, const unsigned char hw_addr[6],
                             const char* body, const char* fuzzy1, const char* fuzzy2, int level,
                             bool* unanswered = nullptr);

}  // namespace tarnwick
