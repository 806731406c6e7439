#pragma once
#include <array>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

using MessageTexts = std::array<std::string, limits::message_text_count>;

// Sends an HTML notice as the DATA of the transaction open on server in
// place of the mail: the mail's first From, first To and its Subject (tagged
// when rewrite is set), then the texts of the appliance's language.
// 1 when sent, 0 when the spool file cannot be opened or the server did not
// answer DATA with a 3xx reply (nothing is sent then). A missing
// message-text file ends the session's process with status 255.
int send_notification(int server, const SessionPolicy& record, const std::string& subject, bool rewrite);

// Where the notice's texts come from; the product uses the fixed paths.
struct NotificationSources {
    std::string language_file;
    std::string language_dir;
};
int send_notification_from(const NotificationSources& sources, int server, const SessionPolicy& record,
                           const std::string& subject, bool rewrite);

// The language code: the first line of the language file without its line
// feed, read without any right to write; a missing file is "eng" (nothing is
// made in its place).
std::string read_language(const std::string& language_file);

// Fills texts from a message-text file; the number stored, or -1 when the
// file cannot be opened.
int read_message_texts(const std::string& path, MessageTexts& texts);

// Splits a line into words (double quotes group blanks into one word).
// Returns the count, or -1 when a quoted word is not closed.
int split_words(std::vector<std::string>& words, const std::string& line);

// A template with the host name put in place of its first "%s", as text.
std::string fill_host_name(const std::string& text, const std::string& host_name);

}  // namespace tarnwick
