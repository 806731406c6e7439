// Arbitrary mail lines through the filter of the client's own verdict marks,
// and arbitrary scanner words into the marks. Properties: no kept line of the
// header section is a mark or goes on a dropped one, every line after the
// header is kept, and a mark the proxy writes is header lines only (no line
// break or control byte, continuation lines begin with a tab).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "disposition/verdict_marks.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_empty_line(std::string_view line) { return line.find_first_not_of("\r\n") == std::string_view::npos; }

void check_filter(std::string_view text) {
    tarnwick::MarkFilter filter;
    bool in_header = true;
    bool last_kept_field = true;  // the field a continuation line goes on was kept (none yet: nothing dropped)
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const bool kept = filter.keep(line);
        if (!in_header) {
            if (!kept) std::abort();
            continue;
        }
        if (is_empty_line(line)) {
            if (!kept) std::abort();
            in_header = false;
            continue;
        }
        const bool continuation = is_blank(line.front());
        if (kept && !continuation && tarnwick::is_verdict_mark(line)) std::abort();
        if (!continuation) last_kept_field = kept;
        if (continuation && kept != last_kept_field) std::abort();
    }
}

void check_marks(std::string_view text) {
    tarnwick::SessionPolicy record;
    const std::size_t half = text.size() / 2;
    record.spam_scored = 1;
    record.spamd_rules = std::string(text.substr(0, half));
    record.virus_name = std::string(text.substr(half));
    for (const int virus : {0, 1}) {
        record.is_virus = static_cast<std::uint32_t>(virus);
        const std::vector<std::string> lines = tarnwick::verdict_mark_lines(record);
        for (std::size_t index = 0; index < lines.size(); ++index) {
            const std::string& line = lines[index];
            if (line.empty() || (is_blank(line.front()) && line.front() != '\t')) std::abort();
            const bool starts_field = !is_blank(line.front());
            if (starts_field != tarnwick::is_verdict_mark(line)) std::abort();
            for (std::size_t at = 0; at < line.size(); ++at) {
                const auto c = static_cast<unsigned char>(line[at]);
                if ((c < 0x20 && !(c == '\t' && at == 0)) || c == 0x7f) std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_filter(text);
    check_marks(text);
    return 0;
}
