// Arbitrary record files through the record reader, and arbitrary values
// through the writer. Properties: what the reader makes of any text is
// written back as a record that reads the same (no value can carry a line
// break or a field of its own); a record that reads at all has an id, kind
// and date of the store's shapes that name one place (nothing else can
// become a path); any text, taken as an id, only names a path below the
// records root when it has that shape (read here apart from the store's
// reading: ASCII digits, letters and the three kinds); and a record of any
// values (recipients and replies holding " to=", " reply=", backslashes,
// any byte) reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "disposition/quarantine_record.hpp"
#include "fuzz_support.hpp"

namespace {

bool same_releases(const std::vector<tarnwick::QuarantineRelease>& a, const std::vector<tarnwick::QuarantineRelease>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].when != b[i].when || a[i].to != b[i].to || a[i].reply != b[i].reply || a[i].accepted != b[i].accepted)
            return false;
    return true;
}

bool same(const tarnwick::QuarantineRecord& a, const tarnwick::QuarantineRecord& b) {
    return a.id == b.id && a.kind == b.kind && a.date == b.date && a.stored == b.stored && a.sender == b.sender &&
           a.recipients == b.recipients && a.client == b.client && a.subject == b.subject && a.verdict == b.verdict &&
           a.server == b.server && same_releases(a.releases, b.releases) && a.digested == b.digested;
}

// The input cut at NUL bytes: the values of a record at a good place.
tarnwick::QuarantineRecord record_of_values(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\0', start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    tarnwick::QuarantineRecord record;
    record.id = "20261231/virus/0123400ABC";
    record.kind = "virus";
    record.date = "20261231";
    record.sender = part(0);
    record.subject = part(1);
    for (std::size_t i = 2; i + 2 < parts.size(); i += 3) {
        record.recipients.push_back(parts[i]);
        record.releases.push_back({parts[i], parts[i + 1], parts[i + 2], (parts[i + 2].size() & 1) != 0});
        record.digested.push_back(parts[i + 1]);
    }
    return record;
}

// DAY/KIND/NAME read apart from the store's own reading: eight ASCII
// digits, "virus", "spam" or "dmarc", ten ASCII letters or digits.
bool has_id_shape(std::string_view id) {
    const auto ascii_in = [](std::string_view text, std::size_t length, bool letters) {
        if (text.size() != length) return false;
        for (const char c : text)
            if (!((c >= '0' && c <= '9') || (letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))))
                return false;
        return true;
    };
    if (id.size() < 9 || id[8] != '/' || !ascii_in(id.substr(0, 8), 8, false)) return false;
    const std::string_view rest = id.substr(9);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view kind = rest.substr(0, slash);
    return (kind == "virus" || kind == "spam" || kind == "dmarc") && ascii_in(rest.substr(slash + 1), 10, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes_of(data, size);
    const tarnwick::QuarantineRecord made = record_of_values(text);
    const auto made_back = tarnwick::parse_quarantine_record(tarnwick::format_quarantine_record(made));
    if (!made_back || !same(*made_back, made)) std::abort();

    // Any text as an id (the tool's command line takes one): a path only for one of the shapes.
    const std::string id(text);
    if (const auto path = tarnwick::record_path("/root", id))
        if (!has_id_shape(id) || *path != "/root/" + id) std::abort();

    const auto record = tarnwick::parse_quarantine_record(text);
    if (!record) return 0;
    const auto place = tarnwick::place_of_id(record->id);
    if (!place || record->kind != place->kind || record->date != place->day || !tarnwick::is_record_day(place->day) ||
        !tarnwick::is_record_kind(place->kind) || !tarnwick::is_record_name(place->name))
        std::abort();
    const std::string written = tarnwick::format_quarantine_record(*record);
    for (const char c : written)
        if (static_cast<unsigned char>(c) < ' ' && c != '\n') std::abort();
    const auto again = tarnwick::parse_quarantine_record(written);
    if (!again || tarnwick::format_quarantine_record(*again) != written || !same(*again, *record)) std::abort();
    if (const auto path = tarnwick::record_path("/root", record->id)) {
        if (path->find("..") != std::string::npos || path->size() != std::string("/root/").size() + 8 + 1 + 10 +
                                                                           1 + (record->id.find("/spam/") != std::string::npos ? 4 : 5))
            std::abort();
    } else {
        std::abort();
    }
    return 0;
}
