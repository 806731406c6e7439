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
    std::string to;     // the recipients it went to, comma-separated (a space written \x20)
    std::string reply;  // the server's reply to the end of data
    bool accepted = false;
};

struct QuarantineRecord {
    std::string id;      // <day>/<kind>/<name>, as the mail log names it
    std::string kind;    // virus, spam or dmarc
    std::string date;    // the day, YYYYMMDD
    std::string stored;  // UTC time the copy was made
    std::string sender;
    std::vector<std::string> recipients;
    std::string client;
    std::string subject;
    std::string verdict;  // the virus name, "spam SCORE/THRESHOLD" with the rules, or "dmarc fail (p=quarantine) DOMAIN"
    std::string server;   // where the policy sent the mail
    std::vector<QuarantineRelease> releases;
    std::vector<std::string> digested;  // the recipients whose digest has listed it
    bool released() const;  // a release the server accepted
    bool digested_for(const std::string& recipient) const;
};

// The shapes of a record's place: a day of eight digits, a kind of the
// store ("virus", "spam" or "dmarc"), a name of ten letters or digits. Nothing else
// names a folder or a file in the trees.
bool is_record_day(std::string_view text);
bool is_record_kind(std::string_view text);
bool is_record_name(std::string_view text);

// A record's place in the trees, from an id DAY/KIND/NAME of those shapes.
struct RecordPlace {
    std::string day, kind, name;
    std::string id() const { return day + "/" + kind + "/" + name; }
};
std::optional<RecordPlace> place_of_id(std::string_view id);

// What is wrong with a record's own words for its place (an id, kind or
// date not of the shapes above, or not naming one place); empty when
// nothing is. Such a record is never used.
std::string record_shape_problem(const QuarantineRecord& record);

std::string format_quarantine_record(const QuarantineRecord& record);
// Reads a record's text; lines it does not know are skipped. None when the
// text has no id, or an id, kind or date of another shape.
std::optional<QuarantineRecord> parse_quarantine_record(std::string_view text, std::string* problem = nullptr);

// Escaping of one value (no line break, no byte outside printable ASCII).
std::string escape_record_value(std::string_view value);
std::string unescape_record_value(std::string_view value);

// The record's path under a records root, from its id; none for an id that
// is not <8 digits>/<virus|spam|dmarc>/<10 letters or digits>.
std::optional<std::string> record_path(const std::string& root, const std::string& id);

// Writes the record at the place its id names under the root (an id of
// another shape writes nothing), the folders made as needed, each opened
// inside the last without following a link, through a temporary file
// renamed into place. True when it is whole on the disk.
bool write_quarantine_record(const std::string& root, const QuarantineRecord& record);
// Reads the record at a place: every folder opened inside the last without
// following a link, the record a regular file. None, with the reason in
// problem when given, when there is no such record or its text names
// another place than the one it was found in.
std::optional<QuarantineRecord> read_quarantine_record(const std::string& root, const std::string& id,
                                                       std::string* problem = nullptr);
std::optional<QuarantineRecord> read_quarantine_record_at(int kind_folder, const RecordPlace& place,
                                                          std::string* problem = nullptr);

// The current time in UTC as records write it, and in any strftime format.
std::string record_time_now();
std::string utc_now(const char* format);

}  // namespace tarnwick
