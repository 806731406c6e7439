#include "policy/policy_loader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <ctime>
#include <limits>
#include <optional>

#include "common/network.hpp"
#include "common/paths.hpp"
#include "platform/kernel_facilities.hpp"
#include "policy/dotted_quad.hpp"
#include "policy/policy_file.hpp"
#include "trace/trace_log.hpp"

namespace tarnwick {

namespace {

namespace files {
constexpr const char* relay_domain = "smtp_relay_domain";
constexpr const char* relay_ip = "smtp_relay_ip";
constexpr const char* antivirus = "antivirus";
constexpr const char* antispam = "antispam";
constexpr const char* scan_size = "scan_size";
constexpr const char* spam_rule = "spam_rule";
constexpr const char* whitelists = "whitelists";
constexpr const char* blacklists = "blacklists";
}  // namespace files

constexpr int policy_line_size = static_cast<int>(limits::policy_line);

// Fields not set here, such as bayes_check or the relay tables, keep the zero or empty value of
// the fresh record.
void set_defaults(SessionPolicy& record) {
    using namespace policy_defaults;
    record.virus_check = policy_defaults::virus_check;
    record.virus_scan = policy_defaults::virus_scan;
    record.virus_actions = policy_defaults::virus_actions;
    record.virus_notify = policy_defaults::virus_notify;
    record.virus_tag = policy_defaults::virus_tag;
    record.spam_check = policy_defaults::spam_check;
    record.spam_threshold = policy_defaults::spam_threshold;
    record.spam_actions = policy_defaults::spam_actions;
    record.spam_tag = policy_defaults::spam_tag;
    record.checksum_check = policy_defaults::checksum_check;
    record.max_mail_size = policy_defaults::max_mail_size;
    record.spam_scan_size = policy_defaults::spam_scan_size;
    record.virus_scan_size = policy_defaults::virus_scan_size;
    stamp_mail(record.store_date, record.store_name);
}

// A line of one word: the word "Reserved" empties the field, any other word
// sets it ("ReservedX" is a word like any other), a line without a word
// leaves it as it is.
void read_single_word(const char* line, std::string& field) {
    char word[limits::text_field];
    if (std::sscanf(line, "%255s", word) != 1) return;
    if (std::strcmp(word, policy_defaults::reserved_word) == 0 && !std::isspace(static_cast<unsigned char>(line[0])))
        field.clear();
    else
        set_text(field, word);
}

// A line with fewer than two words is skipped. Entries keep the order of the file, and
// match_relay_domain stops at the first match, so of two lines for one domain the earlier one
// counts.
void read_relay_domains(const char* dir, SessionPolicy& record) {
    PolicyFile file(dir, files::relay_domain);
    char line[limits::policy_line];
    while (file.read_line(line, policy_line_size)) {
        char domain[limits::text_field];
        char server[limits::policy_line];
        if (std::sscanf(line, "%255s %1022s", domain, server) != 2) continue;
        RelayDomain entry;
        set_text(entry.domain, domain);
        set_text(entry.server, server, limits::server_field);
        record.relay_domains.push_back(std::move(entry));
    }
}

bool is_dotted_quad(const char* text) { return read_dotted_quad(text).has_value(); }

// "ADDRESS/PREFIX" of an IPv6 network; false when the word is not one.
bool read_ipv6_network(const char* word, RelayIp& entry) {
    const char* slash = std::strchr(word, '/');
    // Without the test for an empty prefix, "2001:db8::/" would pass as a /0 network, which takes
    // in every IPv6 client: strtol finds no digits, returns 0 and leaves end at the terminator.
    if (!slash || slash[1] == '\0') return false;
    const std::string address(word, static_cast<std::size_t>(slash - word));
    in6_addr value{};
    char* end = nullptr;
    const long prefix = std::strtol(slash + 1, &end, 10);
    // Text after the digits, as in "/32x", leaves *end non-zero; a number too large for a long
    // comes back as LONG_MAX and fails the range. The entry is written only once all checks have
    // passed.
    if (inet_pton(AF_INET6, address.c_str(), &value) != 1 || *end != '\0' || prefix < 0 || prefix > 128) return false;
    entry.address = address;
    entry.prefix = static_cast<int>(prefix);
    return true;
}

void trace_odd_relay_line(int number, const char* line, const char* outcome) {
    debug_log1("%s line %d: \"%.100s\" is neither \"ADDRESS MASK\" (IPv4, the mask dotted) nor \"ADDRESS/PREFIX\" "
               "(IPv6): %s", files::relay_ip, number, line, outcome);
}

// IPv4 lines keep their reading ("ADDRESS MASK", the words cut to 19
// characters, a mask that is no dotted quad matching the address alone);
// IPv6 networks come as "ADDRESS/PREFIX". A line of neither form is traced.
void read_relay_ips(const char* dir, SessionPolicy& record) {
    PolicyFile file(dir, files::relay_ip);
    char line[limits::policy_line];
    // number counts reads, not line feeds: a line longer than the buffer comes in pieces and each
    // piece adds one.
    for (int number = 1; file.read_line(line, policy_line_size); ++number) {
        line[std::strcspn(line, "\r\n")] = '\0';
        char first[limits::relay_ip_field] = "", second[limits::relay_ip_field] = "";
        const int words = std::sscanf(line, "%63s %63s", first, second);
        if (words < 1) continue;
        // A colon in the first word settles the family. From here a line either becomes an IPv6
        // entry or is skipped; it never falls through to the IPv4 reading below.
        if (std::strchr(first, ':')) {
            RelayIp entry;
            if (words == 1 && read_ipv6_network(first, entry))
                record.relay_ips.push_back(std::move(entry));
            else
                trace_odd_relay_line(number, line, "skipped");
            continue;
        }
        char address[limits::address_field], mask[limits::address_field];
        if (std::sscanf(line, "%19s %19s", address, mask) != 2) {
            trace_odd_relay_line(number, line, "skipped");
            continue;
        }
        if (!is_dotted_quad(address) || !is_dotted_quad(mask))
            trace_odd_relay_line(number, line, "read as written (a mask that is no dotted quad matches the address alone)");
        // prefix is not given and stays -1, which is what makes is_ipv6 false for this entry.
        record.relay_ips.push_back(RelayIp{address, mask});
    }
}

void read_antivirus(const char* dir, SessionPolicy& record) {
    PolicyFile file(dir, files::antivirus);
    char line[limits::policy_line];
    if (!file.read_line(line, policy_line_size)) return;
    unsigned scan = 0, check = 0, deliver = 0, forward = 0, quarantine = 0, drop = 0, notify = 0;
    // Words missing from the line stay 0 and still replace the defaults below. The third word is
    // skipped: "1 1 x 1 0 1 0 1" switches scan, check and notify on and gives deliver and
    // quarantine, actions 1 | 4 = 5.
    std::sscanf(line, "%u %u %*s %u %u %u %u %u", &scan, &check, &deliver, &forward, &quarantine, &drop, &notify);
    record.virus_scan = scan;
    record.virus_check = check & 1u;
    record.virus_actions = (deliver ? action_deliver : 0) | (forward ? action_forward : 0) |
                           (quarantine ? action_quarantine : 0) | (drop ? action_drop : 0);
    record.virus_notify = notify;
    if (file.read_line(line, policy_line_size)) read_single_word(line, record.virus_tag);
    if (file.read_line(line, policy_line_size)) read_single_word(line, record.virus_forward_to);
}

void read_antispam(const char* dir, SessionPolicy& record) {
    PolicyFile file(dir, files::antispam);
    char line[limits::policy_line];
    if (!file.read_line(line, policy_line_size)) return;
    unsigned enabled = 0, mode = 0, threshold = 0, actions = 0, tag = 0, bayes = 0, sender = 0;
    char checksum_word[4] = {};
    // Reads words 1 to 5, 8, 10 and 11 of the line. Of the skipped ones, 6 and 9 are the switches
    // that spamd_wanted_from reads.
    const int words = std::sscanf(line, "%u %u %u %u %u %*s %*s %u %*s %u %3s", &enabled, &mode, &threshold,
                                  &actions, &tag, &bayes, &sender, checksum_word);
    // Both conditions must hold, and of mode only the lowest bit counts: enabled 1 with mode 3
    // gives 1, with mode 2 it gives 0.
    record.spam_check = (enabled != 0 && (mode & 1u)) ? 1 : 0;
    record.spam_threshold = static_cast<std::int32_t>(threshold);
    // 15 keeps just the four action bits, deliver to drop.
    record.spam_actions = actions & 15u;
    record.score_tag = tag == 1 ? 1 : 0;
    record.bayes_check = bayes;
    record.sender_check = sender;
    // Skipped words are not counted by sscanf, so 8 means that the eleventh word was there; a
    // shorter line keeps the default for checksum_check.
    if (words >= 8) record.checksum_check = static_cast<std::int32_t>(std::atoi(checksum_word));
    record.spamd_check = static_cast<std::uint32_t>(spamd_wanted_from(dir));
    if (file.read_line(line, policy_line_size)) read_single_word(line, record.spam_forward_to);
    if (file.read_line(line, policy_line_size)) read_single_word(line, record.spam_tag);
}

// A size in KiB as bytes, capped at what the size fields hold; none for a
// number that is no size.
std::optional<std::uint32_t> scan_size_bytes(long long kib) {
    if (kib <= 0) return std::nullopt;
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    if (static_cast<unsigned long long>(kib) > largest / policy_defaults::kib) return largest;
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(kib) * policy_defaults::kib);
}

void read_scan_size(const char* dir, SessionPolicy& record) {
    PolicyFile file(dir, files::scan_size);
    char line[limits::policy_line];
    if (file.read_line(line, policy_line_size)) read_scan_size_line(line, record);
}

}  // namespace

void read_scan_size_line(const char* line, SessionPolicy& record) {
    long long size_kib = 0, virus_kib = 0;
    int tag_on = 0;
    char tag[limits::text_field] = {};
    std::sscanf(line, "%lld %255s %d %lld", &size_kib, tag, &tag_on, &virus_kib);
    if (const auto size = scan_size_bytes(size_kib)) {
        record.spam_scan_size = *size;
        record.virus_scan_size = *size;
    }
    if (const auto size = scan_size_bytes(virus_kib)) record.virus_scan_size = *size;
    record.max_mail_size = std::max(record.spam_scan_size, record.virus_scan_size);
    if (tag_on != 0) set_text(record.oversize_tag, tag);
}

namespace {

// Takes words 1, 2, 5, 6 and 7 and, much further on, the train flag. A line starting "a b x y 0 3
// user" becomes the rule "LOCAL_b_a", spam 1, forwarding to "user". Numbers the line does not
// reach stay 0, which reads as spam, quarantine and no training.
SpamRule rule_from_line(const char* line) {
    char word1[limits::rule_name_field] = {}, word2[limits::rule_name_field] = {};
    char forward[limits::text_field] = {};
    int good = 0, kind = 0, train = 0;
    std::sscanf(line,
                "%127s%127s%*s%*s%d%d%255s"
                "%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s"
                "%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%d",
                word1, word2, &good, &kind, forward, &train);
    SpamRule rule;
    // Wide enough for the prefix, both words and the underscore in full; set_text then cuts the
    // name to its field.
    char name[limits::rule_name_field * 2 + 8];
    std::snprintf(name, sizeof name, "LOCAL_%s_%s", word2, word1);
    set_text(rule.name, name, limits::rule_name_field);
    rule.spam = good == 0 ? 1 : 0;
    rule.train = train == 1 ? 1 : 0;
    switch (kind) {
        case 0: rule.actions = action_quarantine; break;
        case 1: rule.actions = action_drop; break;
        case 2: rule.actions = action_deliver; break;
        case 3:
            rule.actions = action_forward;
            set_text(rule.forward_to, forward);
            break;
        default: rule.actions = 0; break;
    }
    return rule;
}

// A missing file and an empty one give the same answer, false.
bool file_has_content(const char* dir, const char* name) {
    struct stat status{};
    return stat(PolicyFile::path_of(dir, name).c_str(), &status) == 0 && status.st_size > 0;
}

}  // namespace

// Both texts come from one clock reading. At 01:02:03 UTC and 500000 microseconds the name is
// "03723" followed by "7A120". The largest values, 86399 and F423F, also fill five places each, so
// the length is fixed. The date is local while the name counts UTC seconds, so the two can change
// day at different moments.
void stamp_mail(std::string& store_date, std::string& store_name) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const std::time_t seconds = now.tv_sec;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[limits::server_field];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    char name[limits::server_field];
    constexpr long seconds_per_day = 86400;
    std::snprintf(name, sizeof name, "%05ld%05lX", static_cast<long>(now.tv_sec % seconds_per_day),
                  static_cast<unsigned long>(now.tv_usec));
    store_date = date;
    store_name = name;
}

std::vector<SpamRule> read_spam_rules_from(const char* dir) {
    std::vector<SpamRule> rules;
    PolicyFile file(dir, files::spam_rule);
    std::vector<char> line(limits::spam_rule_line);
    while (file.read_line(line.data(), static_cast<int>(line.size()))) rules.push_back(rule_from_line(line.data()));
    return rules;
}

std::vector<SpamRule> read_spam_rules() { return read_spam_rules_from(paths::policy_dir); }

int spamd_wanted_from(const char* dir) {
    {
        PolicyFile file(dir, files::antispam);
        char line[limits::spamd_switch_line];
        if (file.read_line(line, sizeof line)) {
            int spamd_switch = 0, other_switch = 0;
            // Words 6 and 9 of the first line are the two switches; either one is enough.
            std::sscanf(line, "%*s %*s %*s %*s %*s %d %*s %*s %d", &spamd_switch, &other_switch);
            if (spamd_switch != 0 || other_switch != 0) return 1;
        }
    }
    // With both switches off, spamd is still wanted as soon as one of these lists has content.
    for (const char* list : {files::blacklists, files::whitelists, files::spam_rule})
        if (file_has_content(dir, list)) return 1;
    return 0;
}

int spamd_wanted() { return spamd_wanted_from(paths::policy_dir); }

// load_policy_from does not call this, so a freshly loaded record has an hw_addr of zeros.
int read_hw_addr(unsigned char (&hw_addr)[6]) { return platform::interface_hw_addr(network::eth_interface, hw_addr); }

int load_policy_from(const char* dir, SessionPolicy& record) {
    // Reset and defaults must come first, because a reader that finds no line returns and relies
    // on the values already there. The readers after them write separate fields and do not depend
    // on each other's order.
    record = SessionPolicy{};
    set_defaults(record);
    record.spam_rules = read_spam_rules_from(dir);
    read_relay_domains(dir, record);
    read_relay_ips(dir, record);
    read_antivirus(dir, record);
    read_antispam(dir, record);
    read_scan_size(dir, record);
    return 0;
}

std::vector<RelayIp> read_relay_ips_from(const char* dir) {
    SessionPolicy record;
    read_relay_ips(dir, record);
    return std::move(record.relay_ips);
}

std::string relay_ips_path(const char* dir) { return PolicyFile::path_of(dir, files::relay_ip); }

int load_policy(SessionPolicy& record) { return load_policy_from(paths::policy_dir, record); }

void reset_for_mail(SessionPolicy& record) {
    const std::uint32_t relay_ok = record.relay_ok;
    std::string client_ip = std::move(record.client_ip);
    std::string server_ip = std::move(record.server_ip);
    std::string helo_name = std::move(record.helo_name);
    const std::uint32_t ehlo_used = record.ehlo_used;
    // Assigning through the base replaces the mail's fields only and leaves the policy loaded for
    // the connection. It wipes every MailState field, so a further one to be kept must be saved
    // above and put back below.
    static_cast<MailState&>(record) = MailState{};
    record.relay_ok = relay_ok;
    record.ehlo_used = ehlo_used;
    record.client_ip = std::move(client_ip);
    record.server_ip = std::move(server_ip);
    record.helo_name = std::move(helo_name);
    // The reset emptied the date and name, so the stamp has to follow it.
    stamp_mail(record.store_date, record.store_name);
}

}  // namespace tarnwick
