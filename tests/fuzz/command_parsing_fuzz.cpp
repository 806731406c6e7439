// Arbitrary command lines through the command-word and envelope-address
// parsers: at most nine tokens of at most 1023 characters, a recipient
// without white space, and a trace form that never shows an AUTH argument
// past the mechanism (and is the line itself for any other command).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "common/limits.hpp"
#include "fuzz_support.hpp"
#include "session/address_parsing.hpp"
#include "session/envelope_line.hpp"
#include "session/session.hpp"

namespace {

// The trace of a line the session takes for AUTH: its command word and the
// mechanism, and in place of anything after them (an initial response,
// which may be a credential) "****".
void check_auth_trace(const std::string& traced) {
    std::vector<std::string> words;
    bool in_word = false;
    for (const char c : traced) {
        if (tarnwick::is_smtp_space(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) words.emplace_back();
        in_word = true;
        words.back() += c;
    }
    if (words.size() > 3 || (words.size() == 3 && words[2] != "****")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The session handles a command line as text: it ends at the first NUL.
    std::string line(fuzz::bytes_of(data, size).substr(0, std::min(size, tarnwick::limits::line_keep)));
    line.resize(std::strlen(line.c_str()));
    const std::string_view word = tarnwick::command_word(line.c_str());
    for (const char c : word)
        if (tarnwick::is_blank(c)) std::abort();
    tarnwick::TokenList tokens;
    const int count = tarnwick::split_args(tokens, line.c_str());
    if (count < 0 || static_cast<std::size_t>(count) != tokens.size() || tokens.size() > tarnwick::limits::max_tokens)
        std::abort();
    for (const auto& token : tokens.tokens)
        if (token.size() >= tarnwick::limits::token_buffer) std::abort();
    (void)tarnwick::envelope_address(tokens, tarnwick::EnvelopeCommand::mail);
    if (const auto recipient = tarnwick::envelope_address(tokens, tarnwick::EnvelopeCommand::rcpt))
        for (const char c : *recipient)
            if (tarnwick::is_smtp_space(c)) std::abort();
    const std::string traced = tarnwick::line_for_trace(line.c_str());
    if (traced.size() > line.size() + 5) std::abort();
    if (word.size() == 4 && strncasecmp(word.data(), "AUTH", 4) == 0) check_auth_trace(traced);
    else if (traced != line) std::abort();
    return 0;
}
