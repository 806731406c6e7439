#include "session/scan_view.hpp"

#include <cstring>
#include <string>

#include "disposition/spool_reader.hpp"
#include "net/data_line.hpp"

namespace tarnwick {

bool differs_for_recipient(std::string_view stored_line) {
    return (!stored_line.empty() && stored_line.front() == '.') ||
           std::memchr(stored_line.data(), '\r', stored_line.size()) != nullptr;
}

void append_recipient_view(std::string_view stored_line, std::string& out) {
    ServerLines lines(stored_line);
    ServerLine line;
    while (lines.next(line)) out.append(line.text).push_back('\n');
}

bool write_scan_view(const std::string& spool_path, const char* dir, SpoolFile& view) {
    SpoolReader spool(spool_path);
    if (!spool || !view.create(dir)) return false;
    std::string line_view;
    std::string_view line;
    while (spool.next(line)) {
        line_view.clear();
        append_recipient_view(line, line_view);
        // The last line feed is left off; those between the parts of a split line stay.
        if (view.write_line(std::string_view(line_view).substr(0, line_view.size() - 1)) != 0) break;
    }
    // A view not written whole is removed, so a scanner never finds half a mail.
    if (view.close() != 0 || spool.failed()) {
        view.remove();
        return false;
    }
    view.make_readable();
    return true;
}

}  // namespace tarnwick
