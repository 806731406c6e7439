#include "disposition/quarantine_record.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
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
constexpr std::size_t max_record_bytes = 1 << 20;

void add(std::string& text, const char* key, std::string_view value) {
    text.append(key).append(": ").append(escape_record_value(value)).append("\n");
}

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

// A release line: "WHEN accepted|refused to=TO reply=REPLY", each part escaped.
std::string release_text(const QuarantineRelease& release) {
    return escape_record_value(release.when) + (release.accepted ? " accepted" : " refused") +
           " to=" + escape_record_value(release.to) +
           " reply=" + escape_record_value(release.reply);
}

std::optional<QuarantineRelease> parse_release(std::string_view text) {
    QuarantineRelease release;
    const auto first = text.find(' ');
    const auto to = text.find(" to=");
    const auto reply = text.find(" reply=");
    if (first == std::string_view::npos || to == std::string_view::npos || reply == std::string_view::npos || to > reply)
        return std::nullopt;
    release.when = unescape_record_value(text.substr(0, first));
    release.accepted = text.substr(first + 1, to - first - 1) == "accepted";
    release.to = unescape_record_value(text.substr(to + 4, reply - to - 4));
    release.reply = unescape_record_value(text.substr(reply + 7));
    return release;
}

void set_field(QuarantineRecord& record, std::string_view key, std::string_view raw) {
    if (key == "release") {
        if (auto release = parse_release(raw)) record.releases.push_back(std::move(*release));
        return;
    }
    std::string value = unescape_record_value(raw);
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
    for (const auto& release : record.releases) text.append("release: ").append(release_text(release)).append("\n");
    for (const auto& recipient : record.digested) add(text, "digested", recipient);
    return text;
}

std::optional<QuarantineRecord> parse_quarantine_record(std::string_view text) {
    QuarantineRecord record;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        set_field(record, line.substr(0, colon), line.substr(colon + 2));
    }
    if (record.id.empty()) return std::nullopt;
    return record;
}

std::optional<std::string> record_path(const std::string& root, const std::string& id) {
    const auto first = id.find('/');
    const auto second = first == std::string::npos ? first : id.find('/', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const std::string day = id.substr(0, first), kind = id.substr(first + 1, second - first - 1),
                      name = id.substr(second + 1);
    if (day.size() != day_length || !all_of(day, std::isdigit) || (kind != "virus" && kind != "spam") ||
        name.size() != name_length || !all_of(name, std::isalnum))
        return std::nullopt;
    return root + "/" + id;
}

bool write_quarantine_record(const std::string& root, const QuarantineRecord& record) {
    if (!record_path(root, record.id)) return false;
    const std::string day = record.id.substr(0, day_length), name = record.id.substr(record.id.rfind('/') + 1);
    const UniqueFd folder = open_folders_below(root, {day, record.kind}, record_folder_mode);
    if (!folder) return false;
    const std::string temporary = "." + name + ".new";
    (void)unlinkat(folder.get(), temporary.c_str(), 0);
    UniqueFd file(openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         record_file_mode));
    if (!file) return false;
    const bool whole = write_whole(file.get(), format_quarantine_record(record)) &&
                       fchmod(file.get(), record_file_mode) == 0 && fsync(file.get()) == 0;
    file.reset();
    if (whole && renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0) return true;
    (void)unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
}

std::optional<QuarantineRecord> read_quarantine_record(const std::string& root, const std::string& id) {
    const auto path = record_path(root, id);
    if (!path) return std::nullopt;
    UniqueFd file(open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char block[4096];
    ssize_t got;
    while ((got = read(file.get(), block, sizeof block)) > 0 && text.size() < max_record_bytes)
        text.append(block, static_cast<std::size_t>(got));
    if (got < 0) return std::nullopt;
    return parse_quarantine_record(text);
}

std::string utc_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::string record_time_now() { return utc_now("%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace tarnwick
