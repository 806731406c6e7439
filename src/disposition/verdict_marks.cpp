#include "disposition/verdict_marks.hpp"

#include "disposition/authentication_results_line.hpp"

namespace tarnwick {

namespace {

// Header lines are folded before they grow past this many characters.
constexpr std::size_t fold_width = 78;

// A scanner's word as it may stand in a header: printable characters other
// than blanks; anything else (a line break above all) is left out.
std::string header_word(std::string_view text, std::string_view also_dropped = {}) {
    std::string word;
    for (const char c : text)
        if (c > ' ' && c < 0x7f && also_dropped.find(c) == std::string_view::npos) word += c;
    return word;
}

// "Name: first, second, ..." with a line break and a tab before a part that
// would make the line too long.
std::vector<std::string> folded(std::string_view name, const std::vector<std::string>& parts) {
    std::vector<std::string> lines{std::string(name) + ":"};
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string piece = (index == 0 ? "" : ",") + parts[index];
        if (index > 0 && lines.back().size() + piece.size() + 1 > fold_width) {
            const std::string_view part = parts[index];
            lines.back() += ",";
            lines.push_back("\t" + std::string(part.substr(part.starts_with(' ') ? 1 : 0)));
        } else {
            lines.back() += (index == 0 ? " " : "") + piece;
        }
    }
    return lines;
}

std::vector<std::string> spam_mark_lines(const SessionPolicy& record) {
    std::vector<std::string> parts = {record.is_spam ? "yes" : "no", " score=" + std::to_string(record.spam_score),
                                      " threshold=" + std::to_string(record.spam_threshold)};
    std::string rules = header_word(record.spamd_rules, "\"\\;");
    if (!rules.empty()) {
        // The list itself breaks at its commas when it is long.
        std::size_t start = 0;
        bool first = true;
        while (start <= rules.size()) {
            const std::size_t comma = std::min(rules.find(',', start), rules.size());
            const std::string rule = rules.substr(start, comma - start);
            if (!rule.empty()) {
                parts.push_back((first ? " rules=" : "") + rule);
                first = false;
            }
            start = comma + 1;
        }
    }
    return folded(spam_mark, parts);
}

}  // namespace

std::vector<std::string> verdict_mark_lines(const SessionPolicy& record) {
    std::vector<std::string> lines;
    if (record.is_virus) lines.push_back(std::string(virus_mark) + ": " + header_word(record.virus_name));
    if (record.virus_unfinished != Unfinished::no)
        lines.push_back(unscanned_mark_line(Unscanned::limits));
    else if (!record.failed_scan.empty())
        lines.push_back(unscanned_mark_line(Unscanned::failed));
    if (!record.is_virus && record.spam_scored && record.failed_scan != "spam check")
        for (std::string& line : spam_mark_lines(record)) lines.push_back(std::move(line));
    if (!record.is_virus && (record.virus_size_skipped || record.spam_size_skipped))
        lines.push_back(unscanned_mark_line(Unscanned::size));
    return lines;
}

std::string unscanned_mark_line(Unscanned why) {
    const char* word = why == Unscanned::size ? "size" : why == Unscanned::limits ? "limits" : "failed";
    return std::string(unscanned_mark) + ": " + word;
}

bool is_verdict_mark(std::string_view line) {
    for (const std::string_view name : {spam_mark, virus_mark, unscanned_mark})
        if (is_field_named(line, name)) return true;
    return false;
}

bool DroppedFields::drops(std::string_view line) const {
    if (verdict_marks && is_verdict_mark(line)) return true;
    return !authserv_id.empty() && (claims_authserv_id(line, authserv_id) || hides_authserv_id(line));
}

bool MarkFilter::keep(std::string_view line) {
    switch (header_.place(line)) {
        case MailPlace::field: dropping_ = dropped_.drops(line); return !dropping_;
        case MailPlace::continuation: return !dropping_;
        // A dropped field's name that a NUL byte ends begins no field, so the
        // header ends at it; a reader that takes the name as C text still
        // reads the field there, so it goes too.
        case MailPlace::body_start: return !dropped_.drops(line);
        case MailPlace::header_end:
        case MailPlace::body: break;
    }
    return true;
}

}  // namespace tarnwick
