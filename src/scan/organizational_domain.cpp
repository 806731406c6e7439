/*
 * Reduces a domain name to the part its owner registered. A rule file is read line by line; each
 * rule is brought to ASCII and lower case and put into one of three sets. A lookup walks from the
 * full name up through its parents, tests each against the sets to settle how many labels the
 * suffix has, and cuts the name to one label more. The list is shared by the whole process without
 * a lock, so a reload must not overlap with lookups.
 */
#include "scan/organizational_domain.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include "common/limits.hpp"

namespace tarnwick {

namespace {

// Punycode's parameters.
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 128;

// Works out the bias for the next delta from the one just written; first selects the much stronger
// damping of the initial delta.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    // The loop leaves delta at 455 at most, so this term stays below 36: 36 * 455 / 493 gives 33.
    return k + (base - tmin + 1) * delta / (delta + skew);
}

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The code points of UTF-8 text; false for bytes that are no UTF-8 (an
// overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
bool decode_utf8(std::string_view text, std::vector<std::uint32_t>& points) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || at + length > text.size()) return false;
        // Keeps the lead byte's payload bits: the mask is 0x1f for two bytes, 0x0f for three, 0x07
        // for four.
        std::uint32_t point = length == 1 ? lead : lead & (0x7fu >> length);
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next >> 6) != 0x2) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // Indexed by length: the bytes c0 80 decode to 0, less than the 0x80 a two-byte form must
        // reach, so they are refused as overlong.
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        points.push_back(point);
        at += length;
    }
    return true;
}

// One label's Punycode (its basic characters, "-", the rest's deltas).
std::string punycode(const std::vector<std::uint32_t>& points) {
    std::string out;
    for (std::uint32_t point : points)
        if (point < 0x80) out.push_back(static_cast<char>(point));
    const auto basic = static_cast<std::uint32_t>(out.size());
    if (basic > 0) out.push_back('-');
    std::uint32_t n = initial_n, delta = 0, bias = initial_bias, handled = basic;
    while (handled < points.size()) {
        std::uint32_t next = UINT32_MAX;
        for (std::uint32_t point : points)
            if (point >= n && point < next) next = point;
        // For "bücher", "bcher-" is already out and ü is 252: delta becomes (252 - 128) * 6 = 744,
        // the b before ü makes it 745, and that is written as "kva".
        delta += (next - n) * (handled + 1);
        n = next;
        for (std::uint32_t point : points) {
            if (point < n) ++delta;
            if (point != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) break;
                out.push_back(digit(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            out.push_back(digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        // Moves past the finished code point; its repeats were all written in this pass, so the
        // next one needs a strictly larger value.
        ++delta;
        ++n;
    }
    return out;
}

std::string_view parent_of(std::string_view name) {
    const std::size_t dot = name.find('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The name's last labels, count of them (all of them when it has fewer).
std::string_view last_labels(std::string_view name, std::size_t count) {
    // count must be at least 1: with 0, at + 1 would lie past the end and substr would throw.
    std::size_t at = name.size();
    while (count-- > 0) {
        const std::size_t dot = at == 0 ? std::string_view::npos : name.rfind('.', at - 1);
        if (dot == std::string_view::npos) return name;
        at = dot;
    }
    return name.substr(at + 1);
}

std::size_t label_count(std::string_view name) {
    std::size_t count = name.empty() ? 0 : 1;
    for (char c : name) count += c == '.';
    return count;
}

// Holds null until a first list has been read; the reference lets the reader replace the list in
// place.
std::unique_ptr<PublicSuffixList>& loaded_list() {
    static std::unique_ptr<PublicSuffixList> list;
    return list;
}

}  // namespace

std::string lower_case(std::string_view domain) {
    std::string lower(domain);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string ascii_domain(std::string_view domain) {
    std::string out;
    std::vector<std::uint32_t> points;
    while (true) {
        const std::size_t dot = domain.find('.');
        const std::string_view label = domain.substr(0, dot);
        points.clear();
        if (!decode_utf8(label, points)) return {};
        bool basic = true;
        for (std::uint32_t point : points) basic = basic && point < 0x80;
        std::string encoded = basic ? std::string(label) : "xn--" + punycode(points);
        // The limit applies to the encoded label, "xn--" included, since that is the form compared
        // and looked up.
        if (encoded.size() > limits::dns_label) return {};
        out += encoded;
        if (dot == std::string_view::npos) return out;
        out.push_back('.');
        domain.remove_prefix(dot + 1);
    }
}

bool PublicSuffixList::read(const char* path) {
    std::ifstream file(path);
    if (!file) return false;
    std::unordered_set<std::string> rules, wildcards, exceptions;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = line;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (text.empty() || text.starts_with("//")) continue;
        text = text.substr(0, text.find_first_of(" \t\r"));
        auto* set = &rules;
        if (text.starts_with("!")) {
            set = &exceptions;
            text.remove_prefix(1);
        } else if (text.starts_with("*.")) {
            set = &wildcards;
            text.remove_prefix(2);
        }
        // A rule that ascii_domain cannot convert comes back empty and is skipped, without failing
        // the rest of the file.
        std::string rule = lower_case(ascii_domain(text));
        if (!rule.empty()) set->insert(std::move(rule));
    }
    // Reaching the end of the file does not set bad(), only a read error does. The members are
    // assigned after this test, so a failed read leaves the old rules whole.
    if (file.bad() || (rules.empty() && wildcards.empty())) return false;
    rules_ = std::move(rules);
    wildcards_ = std::move(wildcards);
    exceptions_ = std::move(exceptions);
    return true;
}

std::string PublicSuffixList::organizational_domain(std::string_view domain) const {
    // The suffix's number of labels: 1 by the default rule "*", more by the
    // longest rule that matches; an exception names a registered domain, so
    // its suffix is its parent.
    std::size_t suffix_labels = 1;
    for (std::string_view name = domain; !name.empty(); name = parent_of(name)) {
        const std::string key(name);
        const std::size_t labels = label_count(name);
        if (exceptions_.contains(key)) {
            suffix_labels = labels - 1;
            break;
        }
        // Parents come later and have fewer labels, so max keeps a longer match: co.uk gives 2 and
        // uk cannot lower it.
        if (rules_.contains(key)) suffix_labels = std::max(suffix_labels, labels);
        // "*.name" matches a name one label below name, not name itself.
        if (wildcards_.contains(key) && labels < label_count(domain)) suffix_labels = std::max(suffix_labels, labels + 1);
    }
    return std::string(last_labels(domain, suffix_labels + 1));
}

bool read_public_suffix_list(const char* path) {
    // Reads into a fresh object, so the list in use is untouched until the new one is complete.
    auto list = std::make_unique<PublicSuffixList>();
    if (!list->read(path)) return false;
    loaded_list() = std::move(list);
    return true;
}

std::string organizational_domain(std::string_view domain) {
    if (const auto& list = loaded_list()) return list->organizational_domain(domain);
    return std::string(last_labels(domain, 2));
}

}  // namespace tarnwick
