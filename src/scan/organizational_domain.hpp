#pragma once
#include <string>
#include <string_view>
#include <unordered_set>

// Organizational domains: the part of a domain name that its owner
// registered, one label below a public suffix ("example.co.uk" of
// "mail.example.co.uk"), by the rules of the Public Suffix List.
namespace tarnwick {

class PublicSuffixList {
public:
    // Reads a list in the list's own form: one rule a line, its first word;
    // lines that begin with "//" are comments; "*.name" stands for every
    // name one label below name, "!name" is an exception to such a rule.
    // The rules of both sections, the registries' (ICANN) and the private
    // one (suffixes under which others hold names, such as a hosting
    // company's), count alike: two users of one hosting suffix are no one
    // organization. Rules in Unicode are kept in their ASCII form
    // ("xn--..."), as mail domains are written. False when the file cannot
    // be read or holds no rule; the list is then left as it was.
    bool read(const char* path);

    bool empty() const { return rules_.empty() && wildcards_.empty(); }

    // The organizational domain of a lower-case domain name (no trailing
    // dot): its public suffix and one label more; a name that is a public
    // suffix itself is its own. The longest rule that matches gives the
    // suffix, an exception rule before any other; a name that no rule
    // matches has its last label as its suffix.
    std::string organizational_domain(std::string_view domain) const;

private:
    std::unordered_set<std::string> rules_, wildcards_, exceptions_;
};

// The list the checks use, read once before any session (again: replaced
// only when the new one reads); false as PublicSuffixList::read.
bool read_public_suffix_list(const char* path);

// The organizational domain by the list read above; without one it is the
// name's last two labels (which misses every suffix of more than one
// label, such as "co.uk").
std::string organizational_domain(std::string_view domain);

// A domain name with its ASCII letters in lower case, as names compare.
std::string lower_case(std::string_view domain);

// The ASCII form of a domain name in UTF-8: each label that holds other
// characters becomes "xn--" and its Punycode. Empty when a label does not
// read as UTF-8 or is too long.
std::string ascii_domain(std::string_view domain);

}  // namespace tarnwick
