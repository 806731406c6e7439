#pragma once
#include <cstdint>

#include "checksum/md5.hpp"

namespace tarnwick {

// Limits of the fingerprints.
namespace checksum_limits {
inline constexpr std::uint32_t fuzzy_hash_limit = 4096;   // stored bytes hashed at most
inline constexpr int fuzzy_buffer = 320;
inline constexpr int room_threshold = 252;                // "make room" below this does nothing
inline constexpr int store_flush_at = 317;
inline constexpr int line_feed_flush_at = 234;
inline constexpr int line_window = 78;                    // lines up to this many stored bytes stay whole
inline constexpr int host_limit = 65;                     // stored characters of a host name
inline constexpr std::uint32_t address_give_up = 2000;
inline constexpr std::uint32_t body_minimum = 30;
inline constexpr std::uint32_t fuzzy_minimum = 100;
inline constexpr int body_stage = 1032;
inline constexpr int body_stage_flush = 1023;
}  // namespace checksum_limits

struct BodySum {
    bool valid = true;
    std::uint32_t total = 0;
    std::uint8_t from_match = 1;  // progress through "\n>From"; the body starts a line
    Md5Context md5;
};

// The web-address skipper shared by Fuzzy1 and Fuzzy2.
struct UrlSkip {
    std::uint8_t state = 0;
    int start = 0;
    int dot = -1;  // -1: none noted
    std::uint32_t count = 0;
    std::uint8_t flags = 0;
    std::uint8_t first_digit = 0;
};

enum class UrlVariant { fuzzy1, fuzzy2 };

// Codes of url_step.
enum UrlCode : int {
    url_ordinary = 0,
    url_make_room = 1,
    url_host_char = 2,
    url_host_dot = 3,
    url_host_end = 4,
    url_host_restart = 5,
    url_skip = 6,
};

struct FuzzySum {
    bool valid = true;
    UrlSkip url;
    std::uint32_t total = 0;
    int write = 0;
    int line_start = 0;  // -1: none
    unsigned char buffer[checksum_limits::fuzzy_buffer] = {};
    Md5Context md5;
};

// What Fuzzy2 keeps beside its sum.
struct Fuzzy2Extras {
    Md5Context outside;  // stored tag text outside double quotes
    std::uint32_t outside_total = 0;
    bool quote = false;
    std::uint8_t html_match = 0;  // 5: an html tag has been seen
    int tag_mode = -1;            // -1 outside a tag, 0 just after "<", 1 inside an element tag
    std::uint8_t link_state = 0;
    bool web_link = false;
    bool content_id = false;
};

void start_body(BodySum& sum);
void start_fuzzy(FuzzySum& sum);
void start_fuzzy2_extras(Fuzzy2Extras& extras);

void body_add(BodySum& sum, const unsigned char* text, std::uint32_t length);
void fuzzy1_add(FuzzySum& sum, const unsigned char* text, std::uint32_t length);
void fuzzy2_add(FuzzySum& sum, Fuzzy2Extras& extras, const unsigned char* text, std::uint32_t length);

// Finishing: false when the checksum is not valid, else its digest.
bool finish_body(BodySum& sum, unsigned char digest[16]);
bool finish_fuzzy1(FuzzySum& sum, unsigned char digest[16]);
bool finish_fuzzy2(FuzzySum& sum, Fuzzy2Extras& extras, unsigned char digest[16]);

// One step of the URL skipper: the character to use and its code. It may
// move the write position and, for Fuzzy1, text inside the buffer.
int url_step(UrlSkip& url, unsigned char& c, FuzzySum& sum, UrlVariant variant);

int is_greeting(const unsigned char* line, int length);
int tag_filter(Fuzzy2Extras& extras, unsigned char c);
void link_detector(Fuzzy2Extras& extras, unsigned char c);

}  // namespace tarnwick
