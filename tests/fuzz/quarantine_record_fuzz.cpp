// Arbitrary record files through the record reader. Properties: what the
// reader makes of any text is written back as a record that reads the same
// (no value can carry a line break or a field of its own), and an id only
// names a path below the records root when it has the documented shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "disposition/quarantine_record.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes_of(data, size);
    const auto record = tarnwick::parse_quarantine_record(text);
    if (!record) return 0;
    const std::string written = tarnwick::format_quarantine_record(*record);
    for (const char c : written)
        if (static_cast<unsigned char>(c) < ' ' && c != '\n') std::abort();
    const auto again = tarnwick::parse_quarantine_record(written);
    if (!again || tarnwick::format_quarantine_record(*again) != written) std::abort();
    if (again->subject != record->subject || again->sender != record->sender || again->recipients != record->recipients ||
        again->releases.size() != record->releases.size())
        std::abort();
    if (const auto path = tarnwick::record_path("/root", record->id)) {
        if (path->find("..") != std::string::npos || path->size() != std::string("/root/").size() + 8 + 1 + 10 +
                                                                           1 + (record->id.find("/virus/") != std::string::npos ? 5 : 4))
            std::abort();
    }
    return 0;
}
