/*
 * Carries the outcome of the sender checks as text and back. format_authentication_answer writes
 * the SPF line, the DKIM lines that fit, the DMARC line and the closing line;
 * parse_authentication_answer takes the lines in that same order and hands each to the reader of
 * its kind. Both directions share the length limits, the escaping rule and the word for an
 * unspecified policy, so a change to one side must be made to the other. One bad line voids the
 * whole answer, and a partly filled outcome is never returned.
 */
#include "scan/authentication_answer.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr std::size_t value_length = limits::host_name - 1;  // a d=, s= or domain longer than a name is none
constexpr std::size_t reason_length = 64;
constexpr std::string_view end_line = "end";
constexpr std::string_view unspecified_policy = "-";
constexpr std::array<DmarcPolicy, 3> named_policies{DmarcPolicy::none, DmarcPolicy::quarantine, DmarcPolicy::reject};

bool written_as_is(unsigned char c) { return c > ' ' && c < 0x7f && c != '%'; }

// Cuts the text first and escapes it afterwards, so the limit counts raw bytes and a written value
// can take up to three times as many, plus the "=". For example "a b%" becomes "=a%20b%25". An
// empty text still gives "=", which keeps the number of words on a line fixed.
std::string value(std::string_view text, std::size_t length = value_length) {
    std::string written = "=";
    for (const char byte : text.substr(0, length)) {
        const auto c = static_cast<unsigned char>(byte);
        if (written_as_is(c)) {
            written += static_cast<char>(c);
        } else {
            written += '%';
            // c is unsigned, so both indexes stay between 0 and 15; a negative char would index
            // outside the table.
            written += hex_digits[c >> 4];
            written += hex_digits[c & 0xf];
        }
    }
    return written;
}

std::string policy_word(DmarcPolicy policy) {
    return policy == DmarcPolicy::unspecified ? std::string(unspecified_policy) : dmarc_policy_name(policy);
}

std::string spf_line(const SpfOutcome& spf) {
    return std::string("spf ") + auth_result_name(spf.result) + (spf.helo_identity ? " helo " : " mailfrom ") +
           value(spf.identity) + " " + value(spf.domain) + "\n";
}

std::string dkim_line(const DkimOutcome& dkim) {
    return std::string("dkim ") + auth_result_name(dkim.result) + " " + value(dkim.domain) + " " +
           value(dkim.selector) + " " + std::to_string(dkim.body_length) + " " + value(dkim.reason, reason_length) +
           "\n";
}

std::string dmarc_line(const DmarcOutcome& dmarc) {
    return std::string("dmarc ") + auth_result_name(dmarc.result) + " " + value(dmarc.from_domain) + " " +
           policy_word(dmarc.published) + " " + policy_word(dmarc.applied) + " " +
           (dmarc.subdomain_policy ? "1" : "0") + "\n";
}

// ----- reading -----

int hex_value(char c) {
    // Takes capital digits only, the form value writes; "%2f" is refused.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes value: "=a%20b" gives "a b", and a lone "=" gives an empty text, which is a valid result
// and not the same as none.
std::optional<std::string> read_value(std::string_view word, std::size_t length = value_length) {
    if (word.empty() || word.front() != '=') return std::nullopt;
    std::string text;
    for (std::size_t i = 1; i < word.size(); ++i) {
        const char c = word[i];
        if (c != '%') {
            if (!written_as_is(static_cast<unsigned char>(c))) return std::nullopt;
            text += c;
            continue;
        }
        // Both digits must lie inside the word: "=%4" has size 3 and its "%" at 1, so 3 >= 3
        // refuses it, while "=%41" has size 4 and passes.
        if (i + 2 >= word.size()) return std::nullopt;
        const int high = hex_value(word[i + 1]), low = hex_value(word[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Measured after decoding, since the writer's cut also counts raw bytes.
    if (text.size() > length) return std::nullopt;
    return text;
}

// Two spaces in a row give an empty word between them, which spoils the word count or fails its
// reader. The result holds at least one word even for an empty line, so the caller may use
// front().
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const std::size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return words;
        line.remove_prefix(space + 1);
    }
}

std::optional<DmarcPolicy> read_policy(std::string_view word) {
    if (word == unspecified_policy) return DmarcPolicy::unspecified;
    for (const DmarcPolicy policy : named_policies)
        if (word == dmarc_policy_name(policy)) return policy;
    return std::nullopt;
}

std::optional<long long> read_length(std::string_view word) {
    long long number = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
    // The lowest number taken is -1; trailing characters and overflow are refused.
    if (error != std::errc() || end != word.data() + word.size() || number < -1) return std::nullopt;
    return number;
}

bool read_spf(const std::vector<std::string_view>& words, SpfOutcome& spf) {
    if (words.size() != 5 || (words[2] != "helo" && words[2] != "mailfrom")) return false;
    const auto result = auth_result_named(words[1]);
    const auto identity = read_value(words[3]), domain = read_value(words[4]);
    // Each optional is tested before the outcome is assigned, so a refused line leaves spf as it
    // was.
    if (!result || !identity || !domain) return false;
    spf = {*result, words[2] == "helo", *identity, *domain};
    return true;
}

bool read_dkim(const std::vector<std::string_view>& words, DkimOutcome& dkim) {
    if (words.size() != 6) return false;
    const auto result = auth_result_named(words[1]);
    const auto domain = read_value(words[2]), selector = read_value(words[3]);
    const auto length = read_length(words[4]);
    const auto reason = read_value(words[5], reason_length);
    if (!result || !domain || !selector || !length || !reason) return false;
    dkim = {*result, *domain, *selector, *length, *reason};
    return true;
}

bool read_dmarc(const std::vector<std::string_view>& words, DmarcOutcome& dmarc) {
    if (words.size() != 6 || (words[5] != "0" && words[5] != "1")) return false;
    const auto result = auth_result_named(words[1]);
    const auto domain = read_value(words[2]);
    const auto published = read_policy(words[3]), applied = read_policy(words[4]);
    if (!result || !domain || !published || !applied) return false;
    dmarc = {*result, *domain, *published, *applied, words[5] == "1"};
    return true;
}

}  // namespace

std::string format_authentication_answer(const AuthenticationOutcome& outcome) {
    const std::string spf = spf_line(outcome.spf), dmarc = dmarc_line(outcome.dmarc);
    std::string answer = spf;
    // Sets aside the room for the DMARC line and for "end" with its newline before any signature
    // is added, so the lines that parsing requires are not crowded out by signatures.
    std::size_t room = limits::authentication_answer - spf.size() - dmarc.size() - end_line.size() - 1;
    std::size_t signatures = 0;
    for (const DkimOutcome& dkim : outcome.dkim) {
        const std::string line = dkim_line(dkim);
        // Stops at the first signature that does not fit, even if a later one is shorter, so the
        // signatures kept are the first ones in their order.
        if (signatures == limits::dkim_signatures_checked || line.size() > room) break;
        answer += line;
        room -= line.size();
        ++signatures;
    }
    answer += dmarc;
    answer += end_line;
    answer += '\n';
    return answer;
}

std::optional<AuthenticationOutcome> parse_authentication_answer(std::string_view answer) {
    if (answer.size() > limits::authentication_answer) return std::nullopt;
    AuthenticationOutcome outcome;
    bool spf = false, dmarc = false, ended = false;
    while (!answer.empty()) {
        const std::size_t line_end = answer.find('\n');
        // Refusing a line without its newline catches an answer cut off in the middle, even where
        // the words so far would read well.
        if (line_end == std::string_view::npos || ended) return std::nullopt;  // a cut line, or words past the end
        const std::vector<std::string_view> words = words_of(answer.substr(0, line_end));
        answer.remove_prefix(line_end + 1);
        const std::string_view kind = words.front();
        if (kind == end_line && words.size() == 1) {
            ended = true;
        } else if (kind == "spf" && !spf && !dmarc) {
            // The flag serves as the line's success and as the mark that it was seen, so a second
            // SPF line falls through to the refusal below.
            spf = read_spf(words, outcome.spf);
            if (!spf) return std::nullopt;
        } else if (kind == "dkim" && spf && !dmarc && outcome.dkim.size() < limits::dkim_signatures_checked) {
            // The new entry is filled in place; if reading fails it is discarded with the whole
            // outcome.
            if (!read_dkim(words, outcome.dkim.emplace_back())) return std::nullopt;
        } else if (kind == "dmarc" && spf && !dmarc) {
            dmarc = read_dmarc(words, outcome.dmarc);
            if (!dmarc) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // An answer that stops between two lines has no cut line to notice, so the three flags must
    // show that it was complete. An empty answer ends here too. DKIM lines are not required, as a
    // mail may carry no signature.
    if (!ended || !spf || !dmarc) return std::nullopt;
    outcome.checked = true;
    return outcome;
}

}  // namespace tarnwick
