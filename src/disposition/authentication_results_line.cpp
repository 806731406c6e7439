#include "disposition/authentication_results_line.hpp"

#include <optional>
#include <strings.h>

#include "common/limits.hpp"
#include "net/data_line.hpp"

namespace tarnwick {

namespace {

// Header lines are folded before they grow past this many characters.
constexpr std::size_t fold_width = 78;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_printable(char c) { return c > ' ' && c < 0x7f; }

bool is_tspecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_printable(c) || is_tspecial(c)) return false;
    return true;
}

bool is_atext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_let_dig(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Words of atext joined by single dots.
bool is_dot_atom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (!is_atext(text[at]) && !(text[at] == '.' && text[at + 1] != '.')) return false;
    return true;
}

// Labels of letters, digits and inner hyphens joined by dots.
bool is_domain_name(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || !is_let_dig(label.front()) || !is_let_dig(label.back())) return false;
        for (const char c : label)
            if (!is_let_dig(c) && c != '-') return false;
        start = dot + 1;
    }
    return true;
}

// "[local-part] @ domain-name" with a plain local part.
bool is_plain_address(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    return (local.empty() || is_dot_atom(local)) && is_domain_name(text.substr(at + 1));
}

// Text from outside between an opening and a closing character, each
// character in escaped when it is one of escaped, any byte that is not
// printable ASCII (a line end, a NUL, a control, an 8-bit byte) written as
// "?", so that nothing can end the field, the value or the comment, and cut
// (with "...") where it would pass the longest word the field writes.
std::string enclosed(std::string_view text, char open, char close, std::string_view escaped) {
    std::string word(1, open);
    constexpr std::string_view cut_mark = "...";
    const std::size_t room = limits::authentication_results_word - cut_mark.size() - 1;
    for (const char c : text) {
        const bool escape = escaped.find(c) != std::string_view::npos;
        if (word.size() + (escape ? 2 : 1) > room) {
            word += cut_mark;
            break;
        }
        if (escape) word += '\\';
        word += (c >= ' ' && c < 0x7f) ? c : '?';
    }
    return word + close;
}

// A property's value as the field may hold it: a token or a plain address
// as it is, anything else a quoted-string.
std::string pvalue(std::string_view text, bool address_allowed) {
    const bool plain = is_token(text) || (address_allowed && is_plain_address(text));
    if (plain && text.size() < limits::authentication_results_word) return std::string(text);
    return enclosed(text, '"', '"', "\"\\");
}

std::string comment(std::string_view text) { return enclosed(text, '(', ')', "()\\"); }

// One method's result and its properties, the words between which the
// field may fold.
using Resinfo = std::vector<std::string>;

void add_property(Resinfo& resinfo, std::string_view name, std::string_view value, bool address_allowed = false) {
    if (!value.empty()) resinfo.push_back(std::string(name) + "=" + pvalue(value, address_allowed));
}

Resinfo spf_resinfo(const SpfOutcome& spf) {
    Resinfo resinfo{std::string("spf=") + auth_result_name(spf.result)};
    if (spf.helo_identity) add_property(resinfo, "smtp.helo", spf.identity);
    else add_property(resinfo, "smtp.mailfrom", spf.identity, true);
    return resinfo;
}

Resinfo dkim_resinfo(const DkimOutcome& dkim) {
    Resinfo resinfo{std::string("dkim=") + auth_result_name(dkim.result)};
    if (dkim.result != AuthResult::pass && !dkim.reason.empty()) resinfo.push_back(comment(dkim.reason));
    if (dkim.body_length >= 0)
        resinfo.push_back(comment("partial body signed, l=" + std::to_string(dkim.body_length)));
    add_property(resinfo, "header.d", dkim.domain);
    add_property(resinfo, "header.s", dkim.selector);
    return resinfo;
}

Resinfo dmarc_resinfo(const DmarcOutcome& dmarc) {
    Resinfo resinfo{std::string("dmarc=") + auth_result_name(dmarc.result)};
    add_property(resinfo, "policy.dmarc", dmarc_policy_name(dmarc.published));
    add_property(resinfo, "header.from", dmarc.from_domain);
    return resinfo;
}

// The words on lines of at most fold_width characters where they fit, each
// line after the first begun with a tab.
std::vector<std::string> folded(const std::vector<std::string>& words) {
    std::vector<std::string> lines{words.front()};
    for (std::size_t index = 1; index < words.size(); ++index) {
        if (lines.back().size() + 1 + words[index].size() > fold_width) lines.push_back("\t" + words[index]);
        else lines.back() += " " + words[index];
    }
    return lines;
}

// The field's value after its colon: CFWS skipped (blanks and comments,
// nested, with quoted pairs). False when the line ends inside them.
bool skip_cfws(std::string_view& value) {
    for (;;) {
        while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
        if (value.empty() || value.front() != '(') return true;
        int depth = 0;
        std::size_t at = 0;
        for (; at < value.size(); ++at) {
            if (value[at] == '\\') ++at;
            else if (value[at] == '(') ++depth;
            else if (value[at] == ')' && --depth == 0) break;
        }
        if (at >= value.size()) return false;
        value.remove_prefix(at + 1);
    }
}

// The authserv-id that a field's first line begins its value with, without
// the quotes of a quoted-string; nothing when the line ends before the id
// does (the id may then be on a continuation line).
std::optional<std::string> authserv_id_on(std::string_view line) {
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    if (!skip_cfws(value) || value.empty()) return std::nullopt;
    if (value.front() != '"') return std::string(value.substr(0, value.find_first_of("; \t(")));
    std::string id;
    for (std::size_t at = 1; at < value.size(); ++at) {
        if (value[at] == '"') return id;
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        id += value[at];
    }
    return std::nullopt;
}

bool is_authentication_results(std::string_view line) { return is_field_named(line, authentication_results_field); }

}  // namespace

std::vector<std::string> authentication_results_lines(std::string_view authserv_id,
                                                      const AuthenticationOutcome& outcome) {
    std::vector<Resinfo> resinfos{spf_resinfo(outcome.spf)};
    for (const DkimOutcome& dkim : outcome.dkim) resinfos.push_back(dkim_resinfo(dkim));
    if (outcome.dkim.empty()) resinfos.push_back({"dkim=none"});
    resinfos.push_back(dmarc_resinfo(outcome.dmarc));
    std::vector<std::string> words{std::string(authentication_results_field) + ":", pvalue(authserv_id, false) + ";"};
    for (std::size_t index = 0; index < resinfos.size(); ++index) {
        for (std::string& word : resinfos[index]) words.push_back(std::move(word));
        if (index + 1 < resinfos.size()) words.back() += ";";
    }
    return folded(words);
}

bool claims_authserv_id(std::string_view line, std::string_view authserv_id) {
    if (authserv_id.empty() || !is_authentication_results(line)) return false;
    const std::optional<std::string> id = authserv_id_on(line);
    return id && id->size() == authserv_id.size() && strncasecmp(id->data(), authserv_id.data(), id->size()) == 0;
}

bool hides_authserv_id(std::string_view line) { return is_authentication_results(line) && !authserv_id_on(line); }

}  // namespace tarnwick
