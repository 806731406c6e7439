/*
 * Splits an SMTP command line into tokens and picks the envelope address out of them. split_args
 * passes the position returned by next_token into the next call until it gets null or the list is
 * full. next_token hands bracketed and quoted sections to copy_quoted, so blanks inside them do
 * not end a token. envelope_address relies on next_token ending a token right after "from:" or
 * "to:", which puts the address in a token of its own even when no blank follows the colon.
 */
#include "session/address_parsing.hpp"

#include <algorithm>
#include <strings.h>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

void append(std::string& token, char c) {
    // A character over the limit is dropped while the callers read on, so the rest of a long token
    // does not turn into further tokens.
    if (token.size() < limits::token_buffer - 1) token.push_back(c);
}

bool ends_token_word(const std::string& token) {
    return strcasecmp(token.c_str(), "to:") == 0 || strcasecmp(token.c_str(), "from:") == 0;
}

}  // namespace

bool is_smtp_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* copy_quoted(const char* position, std::string& token, char opening, char closing) {
    append(token, opening);
    int depth = 0;
    while (*position) {
        const char c = *position++;
        append(token, c);
        if (c == '\\') {
            if (*position) append(token, *position++);
            continue;
        }
        if (c == closing) {
            if (depth == 0) return position;
            --depth;
        } else if (c == '<' && closing == '>') {
            // Nested brackets count: in "<a<b>c>" the first '>' only brings depth back to 0 and
            // the second one ends the section. With quotes both characters are the same, so depth
            // stays 0.
            ++depth;
        }
    }
    return position;
}

const char* next_token(const char* position, std::string& token) {
    while (*position) {
        const char c = *position;
        if (is_smtp_space(c)) {
            while (is_smtp_space(*position)) ++position;
            if (!token.empty()) return position;
            continue;
        }
        ++position;
        switch (c) {
            case '<': position = copy_quoted(position, token, '<', '>'); break;
            case '"': position = copy_quoted(position, token, '"', '"'); break;
            case ':':
                append(token, c);
                if (ends_token_word(token)) return position;
                break;
            case '\\':
                append(token, c);
                if (*position) append(token, *position++);
                break;
            default: append(token, c); break;
        }
    }
    // Null means that only blanks, or nothing, were left. A last token that runs to the end of the
    // line is returned with position at the terminator, so the following call gives null.
    return token.empty() ? nullptr : position;
}

int split_args(TokenList& list, const char* line) {
    list.tokens.clear();
    const char* position = line;
    while (list.tokens.size() < limits::max_tokens) {
        std::string token;
        const char* after = next_token(position, token);
        if (!after) break;
        list.tokens.push_back(std::move(token));
        position = after;
    }
    return static_cast<int>(list.tokens.size());
}

std::optional<std::string> envelope_address(const TokenList& list, EnvelopeCommand command) {
    const auto& tokens = list.tokens;
    const char* keyword = command == EnvelopeCommand::mail ? "FROM" : "TO";
    const std::size_t keyword_length = command == EnvelopeCommand::mail ? 4 : 2;
    if (tokens.size() < 3 || strncasecmp(tokens[1].c_str(), keyword, keyword_length) != 0) return std::nullopt;
    // "MAIL FROM:<a@b>" gives "MAIL", "FROM:", "<a@b>", with the address third. In "MAIL FROM :
    // <a@b>" the colon is a token of its own and the address comes fourth.
    std::string address = (tokens[2] == ":" && tokens.size() >= 4) ? tokens[3] : tokens[2];
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = address.substr(1, address.size() - 2);
    if (command == EnvelopeCommand::rcpt) std::erase_if(address, is_smtp_space);
    return address;
}

std::optional<std::string> copy_string(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace tarnwick
