/*
 * Checks and expands SPF macro strings with one walker, so that both jobs accept the same grammar.
 * For each %{...}, walk has read_expand parse the inside into a MacroExpand and, when there is an
 * output, hands it to the callback of expand_spf_macros. That callback picks the value by letter,
 * splits and trims it, escapes it if the letter is upper case, and appends it within the output
 * limit. The syntax check passes no output, so it needs no values and never triggers the validated
 * name lookup.
 */
#include "scan/spf_macro.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view delimiters = ".-+,/_=";
constexpr std::string_view default_delimiter = ".";
constexpr std::string_view url_space = "%20";
constexpr std::string_view unknown_name = "unknown";
constexpr int decimal_base = 10;

// Visible ASCII without '%', which walk handles itself. Control characters and bytes above 0x7e
// are refused in both places.
bool literal_allowed(unsigned char c, SpfMacroPlace place) {
    if (c == ' ') return place == SpfMacroPlace::explanation;
    return c >= 0x21 && c <= 0x7e && c != '%';
}

bool letter_allowed(char letter, SpfMacroPlace place) {
    switch (std::tolower(static_cast<unsigned char>(letter))) {
        case 's': case 'l': case 'o': case 'd': case 'i': case 'p': case 'v': case 'h': return true;
        case 'c': case 'r': case 't': return place == SpfMacroPlace::explanation;
        default: return false;
    }
}

// One %{...} read: its letter, how many right-hand parts to keep (0: all),
// whether reversed, and the characters it splits on.
struct MacroExpand {
    char letter = 0;
    int parts = 0;
    bool reversed = false;
    std::string_view split_on = default_delimiter;
};

// Reads the inside of %{...}; false when it does not follow the grammar.
bool read_expand(std::string_view inside, SpfMacroPlace place, MacroExpand& out) {
    if (inside.empty() || !letter_allowed(inside[0], place)) return false;
    // The letter keeps its case: value_of and letter_allowed ignore it, but expand_spf_macros
    // escapes the value when it is upper case.
    out.letter = inside[0];
    std::size_t at = 1;
    bool any_digit = false;
    int parts = 0;
    while (at < inside.size() && std::isdigit(static_cast<unsigned char>(inside[at]))) {
        // Capping after each digit keeps a long run of digits from overflowing the int.
        parts = std::min(parts * decimal_base + (inside[at] - '0'), limits::spf_macro_parts);
        any_digit = true;
        ++at;
    }
    // An explicit zero, as in %{d0}, is refused, since 0 in MacroExpand stands for a macro without
    // digits, which keeps all parts.
    if (any_digit && parts == 0) return false;
    out.parts = parts;
    if (at < inside.size() && (inside[at] == 'r' || inside[at] == 'R')) {
        out.reversed = true;
        ++at;
    }
    const std::string_view rest = inside.substr(at);
    if (rest.find_first_not_of(delimiters) != std::string_view::npos) return false;
    // A view into the macro string, not a copy, so the string must outlive the MacroExpand.
    // Without delimiters the default dot stays.
    if (!rest.empty()) out.split_on = rest;
    return true;
}

// Returns a reference to avoid copying the stored values. The p value is made on demand, so it is
// put in looked_up, which the caller owns and which must live as long as the result is used. Each
// p macro asks again and overwrites it.
const std::string& value_of(char letter, const SpfMacroValues& values, std::string& looked_up) {
    switch (std::tolower(static_cast<unsigned char>(letter))) {
        case 's': return values.sender;
        case 'l': return values.local_part;
        case 'o': return values.sender_domain;
        case 'd': return values.domain;
        case 'i': return values.address_dotted;
        case 'v': return values.address_kind;
        case 'h': return values.helo;
        case 'c': return values.address_text;
        case 'r': return values.receiver;
        case 't': return values.timestamp;
        default:
            looked_up = values.validated_name ? values.validated_name() : std::string(unknown_name);
            return looked_up;
    }
}

// The value split on the macro's delimiters, reversed if asked, the
// rightmost parts kept, joined with dots.
std::string transformed(const std::string& value, const MacroExpand& macro) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    // Any one of the delimiters ends a part, and empty parts are kept, so the value always gives
    // at least one part, even when it is empty.
    for (;;) {
        const std::size_t cut = rest.find_first_of(macro.split_on);
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    // Reversal comes before the cut, so the count applies to the reversed order. With
    // "mail.example.com", %{d2} gives "example.com", while %{d2r} turns the parts into com,
    // example, mail and gives "example.mail".
    if (macro.reversed) std::reverse(parts.begin(), parts.end());
    const std::size_t keep = macro.parts == 0 ? parts.size() : std::min(parts.size(), static_cast<std::size_t>(macro.parts));
    const std::size_t first = parts.size() - keep;
    std::string out;
    for (std::size_t index = first; index < parts.size(); ++index) {
        if (index > first) out += '.';
        out += parts[index];
    }
    return out;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string url_escaped(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        // The byte must be unsigned: a negative char would shift to a negative index into hex. '@'
        // is 0x40 and becomes "%40".
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

// Walks text: literals as they are, each macro through expand (may be
// null for a syntax check). False at the first thing out of grammar.
template <typename Expand>
bool walk(std::string_view text, SpfMacroPlace place, std::string* out, Expand expand) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c != '%') {
            if (!literal_allowed(c, place)) return false;
            if (out) *out += text[at];
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) return false;
        const char next = text[at + 1];
        if (next == '%' || next == '_' || next == '-') {
            // "%_" becomes a space and "%-" the text "%20"; both are allowed in a domain-spec too,
            // although a literal space is not.
            if (out) *out += next == '%' ? std::string_view("%") : next == '_' ? std::string_view(" ") : url_space;
            at += 2;
            continue;
        }
        if (next != '{') return false;
        const std::size_t close = text.find('}', at + 2);
        if (close == std::string_view::npos) return false;
        MacroExpand macro;
        if (!read_expand(text.substr(at + 2, close - at - 2), place, macro)) return false;
        // Having passed read_expand, a macro can fail here only by the callback's own refusal,
        // which is the output limit.
        if (out && !expand(macro, *out)) return false;
        at = close + 1;
    }
    return true;
}

}  // namespace

bool spf_macro_string_valid(std::string_view text, SpfMacroPlace place) {
    return walk(text, place, nullptr, [](const MacroExpand&, std::string&) { return true; });
}

std::optional<std::string> expand_spf_macros(std::string_view text, const SpfMacroValues& values,
                                             SpfMacroPlace place) {
    std::string out;
    std::string looked_up;
    const bool read = walk(text, place, &out, [&](const MacroExpand& macro, std::string& into) {
        // The value is split before it is escaped: escaping first would turn a delimiter such as
        // '/' into "%2F", and the split would no longer find it.
        std::string value = transformed(value_of(macro.letter, values, looked_up), macro);
        if (std::isupper(static_cast<unsigned char>(macro.letter))) value = url_escaped(value);
        // Checked before appending, so an expanded value never takes the output past the limit.
        // Literals are added by walk without this check, which is why the size is tested again at
        // the end.
        if (into.size() + value.size() > limits::spf_macro_output) return false;
        into += value;
        return true;
    });
    if (!read || out.size() > limits::spf_macro_output) return std::nullopt;
    return out;
}

}  // namespace tarnwick
