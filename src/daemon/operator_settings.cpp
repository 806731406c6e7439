/*
 * Turns the operator's setting files into values for the running daemon: most land in
 * process_values, the client share in a variable of its own, and complaints in one shared list of
 * problems. The readers whose names end in _from take a path, and read_operator_settings runs them
 * on the standard paths, then loads the site servers, block lists and TLS. Where a file parsed
 * here is missing, the usual value stands without a complaint; a word or line that is not
 * understood adds a problem line and start-up goes on. The authentication mode has to be set
 * before the Public Suffix List is considered, as the list is loaded only for sender checks.
 */
#include "daemon/operator_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

#include "common/paths.hpp"
#include "common/limits.hpp"
#include "net/tls.hpp"
#include "policy/rate_settings.hpp"
#include "scan/dmarc_check.hpp"
#include "net/block_list_query.hpp"
#include "session/block_list_setting.hpp"
#include "session/site_servers.hpp"
#include "support/setting_word.hpp"
#include "trace/process_values.hpp"

namespace tarnwick {

namespace {

constexpr const char* default_service_user = "tarnwick";

// The readers append here and nothing in this code empties it, so reading the settings twice would
// list the same complaint twice.
std::vector<std::string> problems;

std::string first_word(const char* path) { return setting_first_word(path); }

}  // namespace

// read_setting_choice gives the index of the word found, and the 1 after the word list is the
// index an unknown word falls back to. "defer" therefore stands second: "maybe" gives index 1 and
// defers, while "deliver" gives 0.
void read_operator_settings_from(const char* unscanned_mail_file) {
    // "defer": a mail whose scan failed is refused for a later try; "deliver"
    // (also a missing file): it goes on unscanned, as the policy says. Any
    // other word defers: a mail no scanner saw is never let through on a
    // word the operator may have meant as "defer".
    process_values.defer_unscanned =
        read_setting_choice({unscanned_mail_file, {"deliver", "defer"}, 1,
                             "a mail whose scan failed is refused for a later try"},
                            problems) == 1
            ? 1
            : 0;
}

// The file is read again at each call and no problem is noted, so this also works for a program
// that never runs read_operator_settings.
std::string service_user_name_from(const char* user_file) {
    const std::string name = first_word(user_file);
    return name.empty() ? default_service_user : name;
}

std::string service_user_name() { return service_user_name_from(paths::service_user_setting); }

// A file that holds the default name counts as named too. Callers use the difference to decide how
// serious a missing account is: the quarantine tool refuses to work when a named one does not
// exist, but only warns about the default.
bool service_user_named() { return !first_word(paths::service_user_setting).empty(); }

namespace {

// A setting that is one of two words (usual also when the file is missing):
// whether it chose the other one. Any third word is said on standard error
// and channel 1 at start, and the usual stands; otherwise says what it does.
bool chooses(const char* file, const char* usual, const char* chosen, const char* otherwise) {
    // The usual word is index 0 and the fallback is 0 as well, so 1 can only mean that the file
    // held the chosen word.
    return read_setting_choice({file, {usual, chosen}, 0, otherwise}, problems) == 1;
}

}  // namespace

void read_verdict_marks_from(const char* verdict_marks_file) {
    process_values.verdict_marks_in_header =
        chooses(verdict_marks_file, "subject", "header", "the verdict stays in the Subject") ? 1 : 0;
}

void read_transparent_from(const char* transparent_file) {
    process_values.transparent_source =
        chooses(transparent_file, "off", "on", "servers see the appliance's address") ? 1 : 0;
}

void read_routed_recipients_from(const char* routed_recipients_file) {
    process_values.allow_routed_recipients =
        chooses(routed_recipients_file, "refuse", "allow",
                "routed recipients of the protected domains stay refused to clients that may not relay")
            ? 1
            : 0;
}

void read_authentication_from(const char* authentication_file) {
    // A word the daemon does not know changes nothing: the checks stay off.
    constexpr AuthenticationMode modes[] = {AuthenticationMode::off, AuthenticationMode::report,
                                            AuthenticationMode::enforce};
    // The returned index picks the mode, so words and modes must keep the same order: "report" is
    // word 1 and gives modes[1]. A new mode goes into both lists at the same place.
    process_values.authentication =
        modes[read_setting_choice({authentication_file, {"off", "report", "enforce"}, 0,
                                   "no sender checks"},
                                  problems)];
}

namespace {

// An authserv-id goes into a header field of every checked mail: a name of
// letters, digits, "-", "." and "_", no longer than a host name.
bool is_authserv_id(std::string_view word) {
    // The longest name accepted is one character short of limits::host_name, the same length that
    // own_host_name can hold beside its closing NUL.
    if (word.empty() || word.size() >= limits::host_name) return false;
    for (const char c : word)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

// The first word of a file, however long (cut a little past what any
// setting may hold); empty when the file is missing or empty.
std::string long_first_word(const char* path, int& read_error) {
    // Cleared first, so that an empty result with read_error 0 means "nothing set" and one with an
    // error means "could not be read".
    read_error = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // A file or folder that does not exist is an ordinary absent setting; another error, such
        // as a denied permission, is handed to the caller to be reported.
        if (errno != ENOENT && errno != ENOTDIR) read_error = errno;
        return {};
    }
    std::string word;
    char c;
    // Skips leading white space and leaves the first character of the word in c, where the next
    // loop picks it up.
    while (file.get(c) && std::isspace(static_cast<unsigned char>(c))) {
    }
    // Adds c before fetching the next character, and tests the stream first so that a stale c is
    // not added at the end of the file. The word may grow to limits::host_name + 1 characters,
    // enough for is_authserv_id to refuse an overlong name instead of accepting its cut beginning.
    for (; file && !std::isspace(static_cast<unsigned char>(c)) && word.size() <= limits::host_name; file.get(c))
        word += c;
    // Reaching the end of the file does not set bad(), a failed read does; errno may be stale by
    // now, so EIO stands for it.
    if (file.bad()) read_error = EIO;
    return word;
}

void set_authserv_id(const std::string& id) {
    // One byte is kept back for the NUL, which memcpy does not add; a longer id would be cut to
    // fit.
    const std::size_t length = std::min(id.size(), sizeof process_values.authserv_id - 1);
    std::memcpy(process_values.authserv_id, id.data(), length);
    process_values.authserv_id[length] = '\0';
}

std::string own_host_name() {
    // Zeroed, with the last byte withheld from gethostname, because a name cut to the buffer may
    // come back without its NUL.
    char name[limits::host_name] = {};
    // A host name that could not stand in the header field is replaced as well, so callers may use
    // the result without testing it again.
    if (gethostname(name, sizeof name - 1) != 0 || !is_authserv_id(name)) return "localhost";
    return name;
}

// "NAME N" lines, N a whole number of points from 0 to 100.
struct PointsSetting {
    std::string_view name;
    int* value;
};

constexpr int most_points = 100;

// Takes a line whose leading blanks are already gone. The value is written after the whole line
// has passed, so a refused line changes nothing: "spf_fail 7x" leaves the points as they were.
bool read_points_line(std::string_view line, const PointsSetting* settings, std::size_t count) {
    const std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, blank);
    std::string_view number = line.substr(blank);
    // With nothing but blanks after the name the search gives npos, which min turns into the full
    // length: the number becomes empty and is refused below.
    number.remove_prefix(std::min(number.find_first_not_of(" \t"), number.size()));
    // Drops blanks and the carriage return of a CRLF line. If only "\r" is left, npos + 1 wraps to
    // 0 and the whole rest is removed.
    number.remove_suffix(number.size() - std::min(number.find_last_not_of(" \t\r") + 1, number.size()));
    int points = 0;
    // from_chars reads a minus sign but no plus and no leading blanks. "100" passes; "101" and
    // "-1" fail on range, "5x" because end stops at the x, and a number too large for int through
    // error.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), points);
    if (number.empty() || error != std::errc() || end != number.data() + number.size() || points < 0 ||
        points > most_points)
        return false;
    // Names must match exactly, case included. A name given on two lines keeps the later value,
    // since each good line overwrites.
    for (std::size_t i = 0; i < count; ++i)
        if (settings[i].name == name) {
            *settings[i].value = points;
            return true;
        }
    return false;
}

}  // namespace

void read_authserv_id_from(const char* authserv_id_file) {
    int read_error = 0;
    const std::string word = long_first_word(authserv_id_file, read_error);
    // Fetched before the checks because both messages name it and it is the fallback.
    const std::string host = own_host_name();
    if (read_error != 0) {
        problems.push_back(std::string(authserv_id_file) + " cannot be read (" + std::strerror(read_error) +
                           "): the authserv-id is the host name " + host);
    } else if (!word.empty() && !is_authserv_id(word)) {
        problems.push_back(std::string(authserv_id_file) + " holds \"" + word.substr(0, limits::setting_word_length) +
                           "\", which is no name of letters, digits, \"-\", \".\" and \"_\": the authserv-id is "
                           "the host name " + host);
    }
    // A missing or empty file gives an empty word, which is no authserv-id, so the host name is
    // taken without a problem line.
    set_authserv_id(read_error == 0 && is_authserv_id(word) ? word : host);
}

// The usual points are stored first, so a missing file, an unreadable one or one that sets a
// single name still leaves three complete values.
void read_authentication_points_from(const char* points_file) {
    process_values.spf_fail_points = limits::spf_fail_points;
    process_values.spf_softfail_points = limits::spf_softfail_points;
    process_values.dmarc_fail_points = limits::dmarc_fail_points;
    const PointsSetting settings[] = {{"spf_fail", &process_values.spf_fail_points},
                                      {"spf_softfail", &process_values.spf_softfail_points},
                                      {"dmarc_fail", &process_values.dmarc_fail_points}};
    std::ifstream file(points_file, std::ios::binary);
    if (!file) {
        if (errno != ENOENT && errno != ENOTDIR)
            problems.push_back(std::string(points_file) + " cannot be read (" + std::strerror(errno) +
                               "): the usual points stand");
        return;
    }
    std::string line;
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    for (int number = 1; std::getline(file, line); ++number) {
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        if (read_points_line(std::string_view(line).substr(start), settings, std::size(settings))) continue;
        problems.push_back(std::string(points_file) + " line " + std::to_string(number) + " \"" +
                           line.substr(0, limits::setting_word_length) +
                           "\" is not spf_fail, spf_softfail or dmarc_fail and 0 to 100 points: not used");
    }
}

namespace {

constexpr const char* relaying_word = "relaying";
// More than the setting's two words is no setting: what follows is not read.
constexpr std::size_t client_share_file_bytes = 4096;

// Holds the usual share from the start, so client_share() has a meaningful answer even before a
// file is read.
ClientShare share{limits::default_client_share, false};

// The whitespace-separated words of a short file.
std::vector<std::string> words_of(const char* path, int& read_error) {
    read_error = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno != ENOENT && errno != ENOTDIR) read_error = errno;
        return {};
    }
    std::string text(client_share_file_bytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) read_error = EIO;
    // A short file ends the read early, and gcount tells how much came; without the cut the NUL
    // padding would count as part of the last word.
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
        // Only the kept text is shortened. The search goes on from the real end of the word, so
        // the tail of an overlong word does not turn up as a second word.
        words.push_back(text.substr(at, std::min(end - at, limits::setting_word_length)));
        at = end;
    }
    return words;
}

// The whole word must be the number: "12" gives 12, while "0", "12a" and anything above
// limits::max_children give nothing.
std::optional<int> share_places(const std::string& word) {
    int places = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), places);
    if (error != std::errc() || end != word.data() + word.size() || places < 1 || places > limits::max_children)
        return std::nullopt;
    return places;
}

// The DNS block lists, and the resolver's name servers they are asked of,
// read here once so that no session reads them again.
void read_block_lists() {
    for (auto& problem : read_block_lists_from(paths::block_list_setting)) problems.push_back(std::move(problem));
    // Without a configured list there is nothing to ask, so the preparation is skipped. The lists
    // must be read first for this test to mean anything.
    if (!block_list_settings().lists.empty()) prepare_block_list_questions();
}

}  // namespace

void read_client_share_from(const char* client_share_file) {
    share = ClientShare{limits::default_client_share, false};
    const std::string file(client_share_file);
    const std::string usual = "the share is " + std::to_string(limits::default_client_share) + " places";
    int read_error = 0;
    const std::vector<std::string> words = words_of(client_share_file, read_error);
    if (read_error != 0) {
        problems.push_back(file + " cannot be read (" + std::strerror(read_error) + "): " + usual +
                           ", clients that may relay exempt");
        return;
    }
    if (words.empty()) return;
    // The two words are judged apart: "abc relaying" complains about "abc" and keeps the usual
    // number of places, yet still counts relaying clients.
    if (const auto places = share_places(words[0]))
        share.places = *places;
    else
        problems.push_back(file + " holds \"" + words[0] + "\", which is no number from 1 to " +
                           std::to_string(limits::max_children) + ": " + usual);
    if (words.size() >= 2 && words[1] == relaying_word)
        share.relaying_counted = true;
    else if (words.size() >= 2)
        problems.push_back(file + " holds \"" + words[1] + "\" after the number, which is not \"" + relaying_word +
                           "\": clients that may relay stay exempt");
    if (words.size() > 2)
        problems.push_back(file + " holds more than a number and \"" + relaying_word + "\": the rest is not used");
}

// Hands out a copy, so a caller cannot change the share.
ClientShare client_share() { return share; }

void read_rates_from(const char* rates_file) {
    std::ifstream file(rates_file, std::ios::binary);
    if (!file) {
        if (errno != ENOENT && errno != ENOTDIR)
            problems.push_back(std::string(rates_file) + " cannot be read (" + std::strerror(errno) +
                               "): no rate per client is limited");
        return;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const RateReading reading = read_rate_settings(text);
    // The parser sees only text, so the path is put before its messages here. Good lines take
    // effect even when others in the same file are refused.
    for (const auto& problem : reading.problems) problems.push_back(std::string(rates_file) + " " + problem);
    process_values.rate_connections = reading.settings.connections;
    process_values.rate_mails = reading.settings.mails;
    process_values.rate_recipients = reading.settings.recipients;
}

void read_operator_settings() {
    read_operator_settings_from(paths::unscanned_mail_setting);
    read_verdict_marks_from(paths::verdict_marks_setting);
    read_transparent_from(paths::transparent_setting);
    read_routed_recipients_from(paths::routed_recipients_setting);
    read_authentication_from(paths::authentication_setting);
    read_authserv_id_from(paths::authserv_id_setting);
    read_authentication_points_from(paths::authentication_points_setting);
    read_client_share_from(paths::client_share_setting);
    read_rates_from(paths::rates_setting);
    // Organizational domains for DMARC come from the Public Suffix List, read once here.
    if (process_values.authentication != AuthenticationMode::off &&
        !load_public_suffix_list(paths::public_suffix_list))
        problems.push_back(std::string("the Public Suffix List ") + paths::public_suffix_list +
                           " cannot be read: the sender checks run without it");
    for (auto& problem : read_site_servers_from(paths::site_servers_setting)) problems.push_back(std::move(problem));
    read_block_lists();
    const TlsSettings tls = load_tls_settings();
    // These complaints do not by themselves mean that TLS is off; that is told by tls.problem,
    // which gets its own line.
    problems.insert(problems.end(), tls.setting_problems.begin(), tls.setting_problems.end());
    if (!tls.problem.empty()) problems.push_back("TLS for clients is off: " + tls.problem);
}

std::string metrics_endpoint_text() { return first_word(paths::metrics_setting); }

// Refers to the live list, not a copy: a reader run later may add to it and invalidate iterators a
// caller still holds.
const std::vector<std::string>& operator_setting_problems() { return problems; }

}  // namespace tarnwick
