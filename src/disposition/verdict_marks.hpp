#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "net/data_line.hpp"
#include "policy/session_policy.hpp"

// The verdict of a captured mail as header lines instead of tags in its
// Subject, for sites whose server checks DKIM signatures (nearly all of
// which cover the Subject). The lines go at the top of the header; the ones
// of these names that the client sent are removed, so that no sender can
// mark its own mail.
namespace tarnwick {

inline constexpr std::string_view spam_mark = "X-Tarnwick-Spam";
inline constexpr std::string_view virus_mark = "X-Tarnwick-Virus";
inline constexpr std::string_view unscanned_mark = "X-Tarnwick-Unscanned";

// Why a mail went on without a verdict: a check left it alone for its size,
// the virus scanner stopped before its end (a limit, an encrypted archive),
// or a scan failed.
enum class Unscanned { size, limits, failed };

// The header lines for the verdict in the record, folded where long: the
// virus for a virus mail, the spam score for a spam-scored one, where the
// virus scanner stopped, the failed scan for one whose scan failed, and the
// size for one that a check left alone because of it.
std::vector<std::string> verdict_mark_lines(const SessionPolicy& record);
std::string unscanned_mark_line(Unscanned why);

// Whether a header line is one of the marks (name compared without regard
// to case, blanks allowed before the colon).
bool is_verdict_mark(std::string_view line);

// The client's fields that are left out of a mail's header: the verdict
// marks, and the Authentication-Results fields that claim the proxy's
// authserv-id (with those whose id is not on their first line, as it may be
// the proxy's).
struct DroppedFields {
    bool verdict_marks = true;
    std::string authserv_id;  // empty: no Authentication-Results field is dropped

    bool drops(std::string_view line) const;
};

// Passes a mail's lines in order, each as the server reads it (see
// ServerLines), and tells which to drop: in the header section, a field of
// the dropped ones with its continuation lines; nothing after the header.
class MarkFilter {
public:
    MarkFilter() = default;
    explicit MarkFilter(DroppedFields dropped) : dropped_(std::move(dropped)) {}
    bool keep(std::string_view server_line);

private:
    DroppedFields dropped_;
    HeaderReading header_;
    bool dropping_ = false;
};

}  // namespace tarnwick
