// Arbitrary clamdscan output, line by line as the virus check reads it: a
// line that names something holds "FOUND" and a name of at most 255
// characters, and only clamd's own names of a limit or an encrypted archive
// are read as a scan that stopped, never as a virus.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "scan/virus_check.hpp"

namespace {

bool begins(const std::string& name, const char* family) {
    const std::size_t length = std::strlen(family);
    return name.compare(0, length, family) == 0 && (name.size() == length || name[length] == '.');
}

void check(const std::string& line, tarnwick::ReportLine said, const std::string& name) {
    using tarnwick::ReportLine;
    if (said == ReportLine::nothing) return;
    if (name.empty() || name.size() >= tarnwick::limits::text_field || !std::strstr(line.c_str(), "FOUND"))
        std::abort();
    const bool limit = begins(name, "Heuristics.Limits.Exceeded");
    const bool encrypted = begins(name, "Heuristics.Encrypted");
    if ((said == ReportLine::limit) != limit || (said == ReportLine::encrypted) != encrypted) std::abort();
}

}  // namespace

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
        const tarnwick::ReportLine said = tarnwick::read_report_line(line.c_str(), name);
        check(line, said, name);
        if (said == tarnwick::ReportLine::virus) break;
    }
    return 0;
}
