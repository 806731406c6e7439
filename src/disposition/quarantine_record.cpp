/*
 * Turns quarantine records into text files and back, and finds the place of each from its id.
 * Formatting and parsing share one value escaping, which keeps a value on one line. Writing and
 * reading take folder and file names only from what place_of_id has checked, and
 * record_shape_problem holds a record's kind and date to the same place. Reading by id opens the
 * folders step by step and hands over to read_quarantine_record_at, which works from an open kind
 * folder.
 */
#include "disposition/quarantine_record.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disposition/store.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

namespace {

constexpr mode_t record_folder_mode = 0755;
constexpr mode_t record_file_mode = 0644;
constexpr std::size_t day_length = 8;
constexpr std::size_t name_length = 10;
// Bounds the text taken from one file: 1 << 20 is 1048576 bytes, or 256 full blocks of the read
// loop.
constexpr std::size_t max_record_bytes = 1 << 20;

void add(std::string& text, const char* key, std::string_view value) {
    text.append(key).append(": ").append(escape_record_value(value)).append("\n");
}

// The cast matters, as the ctype tests are undefined for a negative char. Empty text passes, so
// callers check the length first.
bool all_of(std::string_view text, int (*test)(int)) {
    for (const char c : text)
        if (!test(static_cast<unsigned char>(c))) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A part of a release line before its last: a space, the separator of the
// parts, written \x20 too (older records, which wrote it plain, read as before).
std::string escape_release_part(std::string_view value) {
    // Spaces are replaced after the escaping, otherwise the backslash of \x20 would itself be
    // doubled. The value "a, b" becomes "a,\x20b".
    std::string text;
    for (const char c : escape_record_value(value)) text += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return text;
}

// A release line: "WHEN accepted|refused to=TO reply=REPLY", each part escaped.
std::string release_text(const QuarantineRelease& release) {
    // The reply comes last and may keep plain spaces, since the parser takes all that follows
    // reply= as its value.
    return escape_release_part(release.when) + (release.accepted ? " accepted" : " refused") +
           " to=" + escape_release_part(release.to) +
           " reply=" + escape_record_value(release.reply);
}

// Cuts at the markers while the text is still escaped, so a space written as \x20 is not taken for
// a separator. In "T accepted to=a reply=250 ok" the first space is at 1 and the to marker at 10,
// so the verdict is the 8 characters from 2. The 4 and 7 below are the lengths of the markers with
// their leading space.
std::optional<QuarantineRelease> parse_release(std::string_view text) {
    QuarantineRelease release;
    const auto first = text.find(' ');
    const auto to = text.find(" to=");
    const auto reply = to == std::string_view::npos ? to : text.find(" reply=", to);
    if (first == std::string_view::npos || to == std::string_view::npos || reply == std::string_view::npos || to > reply)
        return std::nullopt;
    release.when = unescape_record_value(text.substr(0, first));
    release.accepted = text.substr(first + 1, to - first - 1) == "accepted";
    release.to = unescape_record_value(text.substr(to + 4, reply - to - 4));
    release.reply = unescape_record_value(text.substr(reply + 7));
    return release;
}

void set_field(QuarantineRecord& record, std::string_view key, std::string_view raw) {
    // A release goes to its parser raw: unescaping the whole line first would bring back the
    // spaces hidden in its parts. One that does not parse is dropped and the rest of the record is
    // kept.
    if (key == "release") {
        if (auto release = parse_release(raw)) record.releases.push_back(std::move(*release));
        return;
    }
    std::string value = unescape_record_value(raw);
    // Recipients and digest entries are appended; for the other keys here the last line wins, and
    // an unknown key changes nothing.
    if (key == "id") record.id = std::move(value);
    else if (key == "kind") record.kind = std::move(value);
    else if (key == "date") record.date = std::move(value);
    else if (key == "stored") record.stored = std::move(value);
    else if (key == "sender") record.sender = std::move(value);
    else if (key == "recipient") record.recipients.push_back(std::move(value));
    else if (key == "client") record.client = std::move(value);
    else if (key == "subject") record.subject = std::move(value);
    else if (key == "verdict") record.verdict = std::move(value);
    else if (key == "server") record.server = std::move(value);
    else if (key == "digested") record.digested.push_back(std::move(value));
}

}  // namespace

bool QuarantineRecord::released() const {
    for (const auto& release : releases)
        if (release.accepted) return true;
    return false;
}

bool QuarantineRecord::digested_for(const std::string& recipient) const {
    for (const auto& listed : digested)
        if (strcasecmp(listed.c_str(), recipient.c_str()) == 0) return true;
    return false;
}

std::string escape_record_value(std::string_view value) {
    std::string text;
    for (const char c : value) {
        // Unsigned, so that bytes from 0x80 up compare above ~ and print as two digits; a negative
        // char would print as eight.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (byte < ' ' || byte > '~') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

std::string unescape_record_value(std::string_view value) {
    std::string text;
    // A backslash that starts no valid escape is kept as it stands, so damaged text still reads.
    // The test i + 3 < size makes sure that both digits exist: a value ending in \x4 keeps those
    // three characters.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 >= value.size()) {
            text += value[i];
        } else if (value[i + 1] == '\\') {
            text += '\\';
            ++i;
        } else if (value[i + 1] == 'x' && i + 3 < value.size() && hex_value(value[i + 2]) >= 0 &&
                   hex_value(value[i + 3]) >= 0) {
            text += static_cast<char>(hex_value(value[i + 2]) * 16 + hex_value(value[i + 3]));
            i += 3;
        } else {
            text += value[i];
        }
    }
    return text;
}

std::string format_quarantine_record(const QuarantineRecord& record) {
    std::string text;
    add(text, "id", record.id);
    add(text, "kind", record.kind);
    add(text, "date", record.date);
    add(text, "stored", record.stored);
    add(text, "sender", record.sender);
    for (const auto& recipient : record.recipients) add(text, "recipient", recipient);
    add(text, "client", record.client);
    add(text, "subject", record.subject);
    add(text, "verdict", record.verdict);
    add(text, "server", record.server);
    // Not through add, which would escape the parts a second time and turn \x20 into \\x20.
    for (const auto& release : record.releases) text.append("release: ").append(release_text(release)).append("\n");
    for (const auto& recipient : record.digested) add(text, "digested", recipient);
    return text;
}

std::optional<QuarantineRecord> parse_quarantine_record(std::string_view text, std::string* problem) {
    QuarantineRecord record;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        set_field(record, line.substr(0, colon), line.substr(colon + 2));
    }
    std::string shape = record_shape_problem(record);
    if (shape.empty()) return record;
    if (problem) *problem = std::move(shape);
    return std::nullopt;
}

bool is_record_day(std::string_view text) { return text.size() == day_length && all_of(text, std::isdigit); }
bool is_record_kind(std::string_view text) { return text == "virus" || text == "spam" || text == "dmarc"; }
bool is_record_name(std::string_view text) { return text.size() == name_length && all_of(text, std::isalnum); }

// For 12345678/spam/Ab12Cd34Ef the slashes are at 8 and 13, which gives a day of 8, a kind of 4
// and a name of 10 characters. A third slash would fall into the name and fail its test, as a dot
// would, so an accepted id cannot lead out of the root.
std::optional<RecordPlace> place_of_id(std::string_view id) {
    const auto first = id.find('/');
    const auto second = first == std::string_view::npos ? first : id.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    RecordPlace place{std::string(id.substr(0, first)), std::string(id.substr(first + 1, second - first - 1)),
                      std::string(id.substr(second + 1))};
    if (!is_record_day(place.day) || !is_record_kind(place.kind) || !is_record_name(place.name)) return std::nullopt;
    return place;
}

std::string record_shape_problem(const QuarantineRecord& record) {
    const auto quoted = [](const std::string& value) { return "\"" + escape_record_value(value) + "\""; };
    if (record.id.empty()) return "no id";
    const auto place = place_of_id(record.id);
    if (!place) return "id " + quoted(record.id) + " is not DAY/KIND/NAME (8 digits, virus, spam or dmarc, 10 letters or digits)";
    if (record.kind != place->kind) return "kind " + quoted(record.kind) + " is not its id's (" + place->kind + ")";
    if (record.date != place->day) return "date " + quoted(record.date) + " is not its id's (" + place->day + ")";
    return {};
}

std::optional<std::string> record_path(const std::string& root, const std::string& id) {
    if (!place_of_id(id)) return std::nullopt;
    return root + "/" + id;
}

bool write_quarantine_record(const std::string& root, const QuarantineRecord& record) {
    // An empty answer here proves that the id parses, which the unchecked * on place_of_id below
    // relies on.
    if (!record_shape_problem(record).empty()) return false;
    const RecordPlace place = *place_of_id(record.id);
    const std::string& name = place.name;
    const UniqueFd folder = open_folders_below(root, {place.day, place.kind}, record_folder_mode);
    if (!folder) return false;
    // The leading dot keeps the unfinished file from passing is_record_name, so it is not taken
    // for a record. A leftover of the same name is removed first because O_EXCL refuses an
    // existing file.
    const std::string temporary = "." + name + ".new";
    (void)unlinkat(folder.get(), temporary.c_str(), 0);
    UniqueFd file(openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         record_file_mode));
    if (!file) return false;
    // fchmod sets the mode in full, as the umask may have cut the one given to openat. fsync comes
    // before the rename, so that the record's name does not come to stand for contents not yet on
    // the disk.
    const bool whole = write_whole(file.get(), format_quarantine_record(record)) &&
                       fchmod(file.get(), record_file_mode) == 0 && fsync(file.get()) == 0;
    file.reset();
    // The rename replaces an older record in one step; if anything failed, that one stays and the
    // temporary file is removed.
    if (whole && renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0) return true;
    (void)unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
}

std::optional<QuarantineRecord> read_quarantine_record_at(int kind_folder, const RecordPlace& place,
                                                          std::string* problem) {
    const auto refused = [&](std::string why) -> std::optional<QuarantineRecord> {
        if (problem) *problem = "envelope " + place.id() + ": " + why;
        return std::nullopt;
    };
    const UniqueFd file = open_regular_file_in(kind_folder, place.name);
    if (!file) return refused(errno == ENOENT ? "missing" : "not a plain file (a link, a folder or other): not read");
    std::string text;
    char block[4096];
    ssize_t got;
    while ((got = read(file.get(), block, sizeof block)) > 0 && text.size() < max_record_bytes)
        text.append(block, static_cast<std::size_t>(got));
    if (got < 0) return refused(std::string("cannot be read: ") + std::strerror(errno));
    std::string shape;
    auto record = parse_quarantine_record(text, &shape);
    if (!record) return refused(shape + ": not used");
    // Its place is where it was found, never what it says.
    if (record->id != place.id()) return refused("names another place (" + escape_record_value(record->id) + "): not used");
    return record;
}

std::optional<QuarantineRecord> read_quarantine_record(const std::string& root, const std::string& id,
                                                       std::string* problem) {
    const auto place = place_of_id(id);
    if (!place) {
        if (problem) *problem = "not a mail's id (DAY/KIND/NAME): " + escape_record_value(id);
        return std::nullopt;
    }
    // Each step opens only if the one before did, so errno still belongs to the first open that
    // failed when the reason is chosen below.
    const UniqueFd top = open_folder_in(AT_FDCWD, root);
    const UniqueFd day = top ? open_folder_in(top.get(), place->day) : UniqueFd();
    const UniqueFd kind = day ? open_folder_in(day.get(), place->kind) : UniqueFd();
    if (!kind) {
        if (problem)
            *problem = "envelope " + id + ": " + (errno == ENOENT ? "missing" : "its folders are not plain folders under " + root);
        return std::nullopt;
    }
    return read_quarantine_record_at(kind.get(), *place, problem);
}

std::string utc_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // A format must give at most 63 characters; strftime leaves the buffer's contents undefined
    // when the result does not fit.
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::string record_time_now() { return utc_now("%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace tarnwick
