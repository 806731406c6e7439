#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Argument tokens of one command line: at most nine, each at most 1023
// characters (the rest of a longer token is dropped).
struct TokenList {
    std::vector<std::string> tokens;
    std::size_t size() const { return tokens.size(); }
};

// Splits a command line into tokens with SMTP-aware quoting; returns the count.
int split_args(TokenList& list, const char* line);

// Appends the next token to token; returns the position after it, or null
// when the line holds no further token.
const char* next_token(const char* position, std::string& token);

// Copies a bracketed or quoted section, opening character included, up to the
// matching closing character (or the end of the line); returns the position
// after it.
const char* copy_quoted(const char* position, std::string& token, char opening, char closing);

enum class EnvelopeCommand { mail, rcpt };

// The envelope address of a MAIL (FROM) or RCPT (TO) token list, without
// angle brackets; recipients also lose every white-space character.
// Empty when the line does not qualify.
std::optional<std::string> envelope_address(const TokenList& list, EnvelopeCommand command);

std::optional<std::string> copy_string(const char* text);

// C-locale white space; bytes of 128 and above never are.
bool is_smtp_space(char c);

}  // namespace tarnwick
