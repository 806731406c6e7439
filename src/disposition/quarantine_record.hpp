#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The envelope of a quarantined copy: who sent it to whom, from where, what
// it was held for, where it was going, and every release since. It lives in
// a tree parallel to the quarantine's, at <records root>/<day>/<kind>/<name>,
// so that readers of the quarantine's day and kind folders see nothing new.
// Plain "key: value" lines, one recipient and one release per line; a value
// keeps every byte of the client's text, a backslash and any byte outside
// printable ASCII written as "\\" and "\xHH".
namespace tarnwick {

struct QuarantineRelease {
    std::string when;   // UTC, YYYY-MM-DDTHH:MM:SSZ
    std::string to;     // the recipients it went to, comma-separated
    std::string reply;  // the server's reply to the end of data
    bool accepted = false;
};

struct QuarantineRecord {
    std::string id;      // <day>/<kind>/<name>, as the mail log names it
    std::string kind;    // virus or spam
    std::string date;    // the day, YYYYMMDD
    std::string stored;  // UTC time the copy was made
    std::string sender;
    std::vector<std::string> recipients;
    std::string client;
    std::string subject;
    std::string verdict;  // the virus name, or "spam SCORE/THRESHOLD" with the rules
    std::string server;   // where the policy sent the mail
    std::vector<QuarantineRelease> releases;
    std::vector<std::string> digested;  // the recipients whose digest has listed it
    bool released() const;  // a release the server accepted
    bool digested_for(const std::string& recipient) const;
};

std::string format_quarantine_record(const QuarantineRecord& record);
// Reads a record's text; lines it does not know are skipped. None when the
// text has no id.
std::optional<QuarantineRecord> parse_quarantine_record(std::string_view text);

// Escaping of one value (no line break, no byte outside printable ASCII).
std::string escape_record_value(std::string_view value);
std::string unescape_record_value(std::string_view value);

// The record's path under a records root, from its id; none for an id that
// is not <8 digits>/<virus|spam>/<10 letters or digits>.
std::optional<std::string> record_path(const std::string& root, const std::string& id);

// Writes the record under the root, the folders made as needed, through a
// temporary file renamed into place (never through a link). True when it is whole on the disk.
bool write_quarantine_record(const std::string& root, const QuarantineRecord& record);
std::optional<QuarantineRecord> read_quarantine_record(const std::string& root, const std::string& id);

// The current time in UTC as records write it, and in any strftime format.
std::string record_time_now();
std::string utc_now(const char* format);

}  // namespace tarnwick
