// Arbitrary messages through the checksum driver, cut into arbitrary chunks:
// nothing may crash, and every cut must give the texts of the whole run -
// except where the definition itself depends on the cuts: a base64 pad that
// fills a decode piece ends the group there instead of opening the next one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum/checksum_driver.hpp"
#include "checksum/mime_decoder.hpp"

namespace {

struct Texts {
    int result;
    char body[33], fuzzy1[33], fuzzy2[33];
};

Texts run(const std::uint8_t* data, std::size_t size, int chunk) {
    Texts texts{};
    std::string copy(reinterpret_cast<const char*>(data), size);
    std::FILE* file = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r");
    if (!file) file = std::tmpfile();
    texts.result = tarnwick::compute_checksums_from(file, texts.body, texts.fuzzy1, texts.fuzzy2, chunk);
    std::fclose(file);
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int chunk = 1 + data[0] % 64;  // the first byte chooses the cut
    const unsigned long pad_stops_before = tarnwick::base64_pad_stops;
    const Texts whole = run(data + 1, size - 1, tarnwick::checksum_io::read_buffer);
    const Texts cut = run(data + 1, size - 1, chunk);
    if (tarnwick::base64_pad_stops != pad_stops_before) return 0;
    if (whole.result != cut.result ||
        (whole.result == 0 && (std::strcmp(whole.body, cut.body) != 0 || std::strcmp(whole.fuzzy1, cut.fuzzy1) != 0 ||
                               std::strcmp(whole.fuzzy2, cut.fuzzy2) != 0)))
        std::abort();
    return 0;
}
