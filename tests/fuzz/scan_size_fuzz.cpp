// Arbitrary first lines of scan_size. Property: a size never wraps: when a
// word reads as a positive number of KiB, its field holds that many bytes, or
// the largest value the field holds when there are more; a word that is no
// positive number leaves its field at its default; the capture limit is the
// larger of the two sizes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "fuzz_support.hpp"
#include "policy/policy_loader.hpp"

namespace {

constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();

// The bytes a positive number of KiB stands for, saturated (long double
// holds every product here without wrapping).
std::uint32_t expected_bytes(long long kib) {
    const long double bytes = static_cast<long double>(kib) * 1024.0L;
    return bytes >= static_cast<long double>(largest) ? largest : static_cast<std::uint32_t>(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(fuzz::bytes_of(data, size));
    const std::string text = line.c_str();  // a policy line ends at its first NUL
    long long size_kib = 0, virus_kib = 0;
    int tag_on = 0;
    char tag[256] = {};
    std::sscanf(text.c_str(), "%lld %255s %d %lld", &size_kib, tag, &tag_on, &virus_kib);
    tarnwick::SessionPolicy record;
    record.spam_scan_size = tarnwick::policy_defaults::spam_scan_size;
    record.virus_scan_size = tarnwick::policy_defaults::virus_scan_size;
    tarnwick::read_scan_size_line(text.c_str(), record);
    const std::uint32_t spam = size_kib > 0 ? expected_bytes(size_kib) : tarnwick::policy_defaults::spam_scan_size;
    std::uint32_t virus = size_kib > 0 ? spam : tarnwick::policy_defaults::virus_scan_size;
    if (virus_kib > 0) virus = expected_bytes(virus_kib);
    if (record.spam_scan_size != spam || record.virus_scan_size != virus) std::abort();
    if (record.max_mail_size != (spam > virus ? spam : virus)) std::abort();
    if (record.max_mail_size == 0) std::abort();
    return 0;
}
