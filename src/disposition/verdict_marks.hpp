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

// Passes a mail's lines in order, each as the server reads it (see
// ServerLines), and tells which to drop: in the header section, a mark with
// its continuation lines; nothing after the header.
class MarkFilter {
public:
    bool keep(std::string_view server_line);

private:
    HeaderReading header_;
    bool dropping_ = false;
};

}  // namespace tarnwick
