#include "session/replies.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/limits.hpp"
#include "common/replies.hpp"
#include "trace/trace_log.hpp"
#include "session/address_parsing.hpp"
#include "net/line_io.hpp"
#include "net/server_reply.hpp"

namespace tarnwick {

namespace {

// EHLO reply lines the proxy relays, compared without regard to case.
constexpr std::string_view kept_ehlo_prefixes[] = {
    "250-PIPELINING", "250 PIPELINING", "250-SIZE", "250 SIZE", "250-VRFY",     "250 VRFY",
    "250-ETRN",       "250 ETRN",       "250-AUTH", "250 AUTH", "250-8BITMIME", "250 8BITMIME",
};

bool is_kept_ehlo_line(std::string_view line) {
    // Only the beginning is compared, so "250-SIZE 1000" and "250-AUTH=LOGIN" are kept with
    // everything that follows the keyword.
    for (auto prefix : kept_ehlo_prefixes)
        if (line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0) return true;
    return false;
}

// "250-AUTH ..." or "250 AUTH ...".
bool is_auth_line(std::string_view line) { return line.size() >= 8 && strncasecmp(line.data() + 4, "AUTH", 4) == 0; }

// One line of a reply, read whole; -1 when none could be read or the reply grew past its cap.
int read_reply_line_traced(int server, char* line, std::size_t size, ReplyCap& cap) {
    const int length = next_reply_line(server, line, size, cap);
    if (length < 0 && !cap.exceeded()) debug_log2("read_repay fails: %s", read_failure_reason());
    return length;
}

int send_to_client(int client, std::string_view text, std::string_view suffix) {
    if (send_line_raw(client, text, suffix) == 0) return 0;
    debug_log1("read_reply->send 1 failed!");
    return -1;
}

// The second white-space separated word of a line.
std::string second_word(std::string_view line) {
    // "220 mx.example ESMTP" gives "mx.example"; a line with a single word gives an empty string.
    std::size_t position = 0;
    for (int word = 0; word < 2; ++word) {
        while (position < line.size() && is_smtp_space(line[position])) ++position;
        const std::size_t start = position;
        while (position < line.size() && !is_smtp_space(line[position])) ++position;
        if (word == 1) return std::string(line.substr(start, position - start));
    }
    return {};
}

bool contains_esmtp(std::string_view line) {
    constexpr std::string_view word = "ESMTP";
    // Adding the word's length on the left keeps the test right for lines shorter than five
    // characters, where an unsigned subtraction would wrap.
    for (std::size_t i = 0; i + word.size() <= line.size(); ++i)
        if (strncasecmp(line.data() + i, word.data(), word.size()) == 0) return true;
    return false;
}

}  // namespace

int relay_greeting(int server, int client) {
    char line[limits::line_buffer];
    int length;
    ReplyCap cap;
    do {
        length = read_reply_line_traced(server, line, sizeof line, cap);
        if (length < 0) return -1;
    } while (!is_final_reply_line(std::string_view(line, static_cast<std::size_t>(length))));
    const std::string_view greeting(line);
    if (!contains_esmtp(greeting)) return send_to_client(client, greeting, "\r\n");
    std::string name = second_word(greeting);
    if (name.empty()) name = replies::greeting_default_name;
    char rewritten[limits::line_buffer];
    std::snprintf(rewritten, sizeof rewritten, replies::greeting_esmtp, name.c_str());
    return send_to_client(client, rewritten, "\r\n");
}

// The first line decides, so read_ehlo_reply can already ask this while later lines are still to
// come.
bool EhloReply::refused() const { return !lines.empty() && reply_begins_with(lines.front(), "5"); }

const std::string& EhloReply::final_line() const {
    static const std::string none;
    return lines.empty() ? none : lines.back();
}

int read_ehlo_reply(int server, EhloReply& reply, ServerExtensions& extensions) {
    extensions.clear();
    reply.lines.clear();
    char line[limits::line_buffer];
    ReplyCap cap;
    for (;;) {
        const int length = read_reply_line_traced(server, line, sizeof line, cap);
        if (length < 0) return -1;
        const std::string_view text(line, static_cast<std::size_t>(length));
        reply.lines.emplace_back(text);
        if (!reply.refused()) extensions.note_ehlo_line(text, reply.lines.size() == 1);
        if (is_final_reply_line(text)) return 0;
    }
}

std::string client_ehlo_reply(const EhloReply& reply, bool offer_starttls, bool offer_auth) {
    std::string text;
    // A refusal reaches the client whole, as the server gave it.
    if (reply.refused()) {
        for (const auto& line : reply.lines) text.append(line).append("\r\n");
        return text;
    }
    text = replies::ehlo_first_line;
    if (offer_starttls) text += replies::ehlo_starttls_line;
    bool has_final_line = false;
    for (const auto& line : reply.lines) {
        if (!is_kept_ehlo_line(line) || (!offer_auth && is_auth_line(line))) continue;
        text.append(line).append("\r\n");
        if (is_final_reply_line(line)) has_final_line = true;
    }
    if (!has_final_line) text += replies::ehlo_final_line;
    return text;
}

// extensions holds what the server announced, including extensions whose lines client_ehlo_reply
// leaves out. On a refusal the client has already received the server's text when -1 is returned,
// so the caller must not answer again on that account.
int relay_ehlo_reply(int server, int client, ServerExtensions& extensions, bool offer_starttls) {
    EhloReply reply;
    if (read_ehlo_reply(server, reply, extensions) != 0) return -1;
    if (send_to_client(client, client_ehlo_reply(reply, offer_starttls), "") != 0) return -1;
    return reply.refused() ? -1 : 0;
}

int read_reply(int server, int client, std::string* final_line) {
    char line[limits::line_buffer];
    std::string reply;
    ReplyCap cap;
    for (;;) {
        const int length = read_reply_line_traced(server, line, sizeof line, cap);
        if (length < 0) return -1;
        const std::string_view text(line, static_cast<std::size_t>(length));
        reply.append(text).append("\r\n");
        const bool final = is_final_reply_line(text);
        // The client gets a reply in one piece, a very long one in pieces.
        if (final || reply.size() >= limits::line_buffer) {
            if (send_to_client(client, reply, "") != 0) return -1;
            reply.clear();
        }
        if (!final) continue;
        if (final_line) final_line->assign(text);
        return 0;
    }
}

int skip_reply(int server) {
    char line[limits::line_buffer];
    ReplyCap cap;
    for (;;) {
        const int length = read_reply_line_traced(server, line, sizeof line, cap);
        if (length < 0) return -1;
        if (is_final_reply_line(std::string_view(line, static_cast<std::size_t>(length)))) return 0;
    }
}

// Unlike relay_ehlo_reply this returns 0 for a refusal too, so a caller that needs to know must
// look at final_line.
int skip_ehlo_reply(int server, ServerExtensions& extensions, std::string* final_line) {
    EhloReply reply;
    if (read_ehlo_reply(server, reply, extensions) != 0) return -1;
    if (final_line) *final_line = reply.final_line();
    return 0;
}

}  // namespace tarnwick
