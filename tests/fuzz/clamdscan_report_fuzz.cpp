// Arbitrary clamdscan output, line by line as the virus check reads it: a
// found virus always has a name of at most 255 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "scan/virus_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(fuzz::bytes_of(data, size));
    std::string name;
    std::size_t at = 0;
    while (at < input.size()) {
        // as fgets reads into a 1023-byte buffer: to the line feed or 1022 characters
        std::size_t end = input.find('\n', at);
        end = end == std::string::npos ? input.size() : end + 1;
        end = std::min(end, at + tarnwick::limits::scanner_output_line - 1);
        const std::string line = input.substr(at, end - at);
        at = end;
        if (tarnwick::report_line_names_virus(line.c_str(), name)) {
            if (name.empty() || name.size() >= tarnwick::limits::text_field || !std::strstr(line.c_str(), "FOUND"))
                std::abort();
            break;
        }
    }
    return 0;
}
