/*
 * Counts matching header lines in a byte stream by keeping just the start of each line and judging
 * it when its line feed arrives, so a name split between two pieces is still seen whole.
 */
#include "scan/dkim_header_count.hpp"

#include <strings.h>

namespace tarnwick {
namespace {

constexpr std::string_view field_name = "dkim-signature";

bool names_signature(std::string_view start) {
    // A bare name without a further byte cannot have its colon; the size check also keeps the
    // comparison inside the view, which need not end in a zero byte.
    if (start.size() <= field_name.size() ||
        strncasecmp(start.data(), field_name.data(), field_name.size()) != 0)
        return false;
    for (char c : start.substr(field_name.size())) {
        if (c == ':') return true;
        if (c != ' ' && c != '\t') return false;
    }
    return false;
}

// Enough of a line to hold the name, some blanks and the colon.
constexpr std::size_t kept_bytes = 64;

}  // namespace

void DkimHeaderCount::end_line() {
    if (line_empty_) in_header_ = false;
    else if (names_signature(line_start_)) ++signatures_;
    line_start_.clear();
    line_empty_ = true;
}

void DkimHeaderCount::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (!in_header_) return;
        if (c == '\n') {
            end_line();
            continue;
        }
        line_empty_ = false;
        if (line_start_.size() < kept_bytes) line_start_.push_back(c);
    }
}

}  // namespace tarnwick
