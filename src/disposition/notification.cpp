/*
 * Sends a short HTML notice over an open server connection instead of the mail's own body. The
 * spool is opened and the language code and its texts are read before the server is asked to open
 * its data. The header pass then walks the spool copy, passes on From, To and Subject, and calls
 * back for the body where the header ends. Texts are picked by position, so the order of the
 * usable lines in the text file decides what each part of the notice says.
 */
#include "disposition/notification.hpp"

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <unistd.h>

#include "common/network.hpp"
#include "common/paths.hpp"
#include "disposition/delivery.hpp"
#include "disposition/spool_reader.hpp"
#include "net/data_line.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"
#include "platform/unique_file.hpp"

namespace tarnwick {

namespace {

constexpr int missing_texts_exit_status = 255;
constexpr const char* default_language = "eng";
constexpr const char* text_color = "#000000";
constexpr const char* background_color = "#EAEDF5";
constexpr int table_width = 775;

// Positions of the texts the notice uses (counted from 1 in the file).
constexpr std::size_t headline = 0, host_line = 1, notice_line = 3, closing_line = 4;


// The buffer starts as zeros and its last byte is not offered to gethostname, so a name cut to fit
// still ends in a terminator.
std::string host_name() {
    char name[limits::host_name] = {};
    if (gethostname(name, sizeof name - 1) != 0) return network::fallback_host_name;
    return name;
}

std::string charset_line(const std::string& code) {
    if (code == "ch") return "<meta http-equiv=Content-Type content=\"text/html; charset=big5\">";
    if (code == "sch") return "<meta http-equiv=Content-Type content=\"text/html; charset=gb2312\">";
    return {};
}

// Formats that take only the color may be passed too, as printf ignores spare arguments. A result
// longer than the buffer is cut to fit.
std::string formatted(const char* format, const char* color, const std::string& text = {}) {
    char buffer[limits::line_buffer];
    std::snprintf(buffer, sizeof buffer, format, color, text.c_str());
    return buffer;
}

// The HTML body: it ends the notice's header and carries the texts.
void add_body(OutgoingData& data, const MessageTexts& texts, const std::string& code, const std::string& host) {
    // The empty line in this text closes the header, so From, To and Subject must have gone out
    // before it.
    data.add_own_text("Content-Type: text/html\r\nStatus:\r\n\r\n<html>\r\n<head>");
    if (const std::string meta = charset_line(code); !meta.empty()) data.add_own_text(meta);
    char table[limits::line_buffer];
    std::snprintf(table, sizeof table,
                  "</head>\r\n<body>\r\n<body bgcolor=%s>\r\n<table border=0 width=%d cellpadding=5 cellspacing=0>",
                  background_color, table_width);
    data.add_own_text(table);
    data.add_own_text(formatted("<tr><td>\r\n<font size=3 face=Arial color=%s>%s</font>\r\n</td></tr>", text_color,
                            texts[headline]));
    data.add_own_text(formatted("<tr><td>\r\n<font size=3 face=Arial color=%s>", text_color));
    // Texts from the file are passed as data and not as a format, so a percent sign in one stays
    // as it is; just the first %s is replaced.
    data.add_line(fill_host_name(texts[host_line], host));
    data.add_own_text("</font></td></tr>");
    data.add_own_text(formatted("<tr><td>\r\n<font size=3 face=Arial color=%s>%s\r\n</font></td></tr>", text_color,
                            texts[notice_line]));
    data.add_own_text(formatted("<tr><td>\r\n<font size=3 face=Arial color=%s>", text_color));
    data.add_line(fill_host_name(texts[closing_line], host));
    data.add_own_text("</font></td></tr>\r\n</table>\r\n</body>\r\n</html>");
}

// The header pass, on the header as the server reads it: the first lines
// of the first From and To fields and the Subject, up to the first empty
// line, after which the body follows.
void add_header(OutgoingData& data, SpoolReader& spool, const SessionPolicy& record, const std::string& subject,
                bool rewrite, const std::function<void()>& add_notice_body) {
    bool from_sent = false, to_sent = false, subject_done = false;
    HeaderReading header;
    std::string_view stored;
    while (spool.next(stored)) {
        ServerLines lines(stored);
        ServerLine line;
        while (lines.next(line)) {
            const MailPlace place = header.place(line.text);
            if (place == MailPlace::header_end || place == MailPlace::body_start) {
                add_notice_body();
                return;
            }
            if (place != MailPlace::field) continue;
            bool sent_now = false;
            if (!from_sent && is_field_named(line.text, "From")) {
                data.add_server_line(line);
                from_sent = sent_now = true;
            } else if (!to_sent && is_field_named(line.text, "To")) {
                data.add_server_line(line);
                to_sent = sent_now = true;
            }
            // This test stands below the From and To checks so that those fields are still passed
            // on when they follow the Subject.
            if (subject_done) continue;
            const bool is_subject = is_field_named(line.text, "Subject");
            // With rewrite set, a mail that has a Subject gets the new one in its place; a mail
            // without one gets it right after whichever of From or To comes first. For a mail with
            // From, To and no Subject the notice's header runs From, Subject, To.
            if (rewrite && (record.has_subject ? is_subject : sent_now)) {
                data.add_own_line("Subject: " + subject);
                subject_done = true;
            } else if (!rewrite && is_subject) {
                data.add_server_line(line);
                subject_done = true;
            }
        }
    }
}

}  // namespace

std::string fill_host_name(const std::string& text, const std::string& host_name) {
    const auto mark = text.find("%s");
    if (mark == std::string::npos) return text;
    return text.substr(0, mark) + host_name + text.substr(mark + 2);
}

int split_words(std::vector<std::string>& words, const std::string& line) {
    words.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        const bool quoted = i < n && line[i] == '"';
        if (quoted) ++i;
        if (i >= n) return static_cast<int>(words.size());
        const std::size_t start = i;
        if (quoted) {
            for (;; ++i) {
                if (i >= n) return -1;
                if (line[i] != '"') continue;
                // A quote after a backslash stays in the word unless a blank, a line end or the
                // end of the text follows. In "say \"hi\"." the two inner quotes are followed by h
                // and by a full stop, so the word runs on to the last quote and keeps its
                // backslashes. The test on start keeps the look back inside the word.
                const bool escaped = i > start && line[i - 1] == '\\';
                const char after = i + 1 < n ? line[i + 1] : '\0';
                if (!escaped || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '\0') break;
            }
            words.push_back(line.substr(start, i - start));
            ++i;
            continue;
        }
        while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
        words.push_back(line.substr(start, i - start));
        if (i >= n) return static_cast<int>(words.size());
        ++i;
    }
}

std::string read_language(const std::string& language_file) {
    // Read only: the management side writes the file, a session only needs
    // its first line (and may not write there, as the service account or
    // under a read-only /etc). A file that is not there is "eng".
    const UniqueFile file(std::fopen(language_file.c_str(), "re"));
    if (!file) return default_language;
    char line[limits::message_text_line] = {};
    if (!std::fgets(line, sizeof line, file.get())) return {};
    std::string code(line);
    if (!code.empty()) code.pop_back();  // the line feed of a well-formed file
    set_text(code, std::string(code), limits::language_code);
    return code;
}

int read_message_texts(const std::string& path, MessageTexts& texts) {
    UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) return -1;
    // Cleared only once the file is open, so after -1 the caller's texts are unchanged; slots
    // beyond the last usable line stay empty.
    for (auto& text : texts) text.clear();
    std::size_t stored = 0;
    char buffer[limits::message_text_line];
    std::vector<std::string> words;
    while (stored < texts.size() && std::fgets(buffer, sizeof buffer, file.get())) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.size() <= 1) continue;
        // An unclosed quote makes the line unusable.
        if (split_words(words, line) < 2) continue;
        if (words[0].find_first_of("*#/") != std::string::npos) continue;
        // The first word is just a label; the second is the text, and its slot is the count of
        // usable lines so far. The lines # texts, a "Held" and b "By %s" put Held in slot 0 and By
        // %s in slot 1, so a line added in the middle of the file moves the texts after it.
        set_text(texts[stored++], words[1], limits::message_text_line);
    }
    return static_cast<int>(stored);
}

int send_notification_from(const NotificationSources& sources, int server, const SessionPolicy& record,
                           const std::string& subject, bool rewrite) {
    SpoolReader spool(record.spool_path);
    if (!spool) return 0;
    const std::string code = read_language(sources.language_file);
    MessageTexts texts;
    const std::string text_path = sources.language_dir + "/" + code + "/" + paths::message_text_file;
    // The texts are read before DATA, so this exit does not leave the server waiting in the middle
    // of a mail.
    if (read_message_texts(text_path, texts) < 0) std::exit(missing_texts_exit_status);
    const std::string host = host_name();
    if (!server_opened_data(server)) return 0;
    char reply[limits::line_buffer];
    OutgoingData data(server);
    add_header(data, spool, record, subject, rewrite, [&] { add_body(data, texts, code, host); });
    if (spool.failed()) return 0;
    data.finish();
    // The reply is read but not judged: 1 tells that the notice went out, not that the server took
    // it.
    read_whole_reply(server, reply, sizeof reply);
    return 1;
}

int send_notification(int server, const SessionPolicy& record, const std::string& subject, bool rewrite) {
    return send_notification_from({paths::language_file, paths::language_dir}, server, record, subject, rewrite);
}

}  // namespace tarnwick
