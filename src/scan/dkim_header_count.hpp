#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// Counts the DKIM-Signature fields of a mail's header as its bytes go by,
// in pieces of any size: a field starts a line (not a continuation), its
// name is matched without regard to case, blanks may stand before the
// colon. The count ends at the first empty line.
class DkimHeaderCount {
public:
    void feed(std::string_view bytes);
    std::size_t signatures() const { return signatures_; }

private:
    void end_line();

    std::size_t signatures_ = 0;
    bool in_header_ = true;
    std::string line_start_;  // the current line's first bytes, as many as the name needs
    bool line_empty_ = true;
};

}  // namespace tarnwick
