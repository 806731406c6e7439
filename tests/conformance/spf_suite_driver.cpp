// Runs the SPF check against zones given on standard input, answering from
// memory as the RFC 7208 suite's zone data means it. Lines, fields in hex
// ("x" and hex digits, so that any byte passes):
//   reset                              a new scenario: the zone is emptied
//   zone NAME TYPE [VALUE]             TYPE: TXT, SPF, A, AAAA, MX, PTR, CNAME,
//                                      NONE (a "TXT: NONE"), TIMEOUT
//   case ID HOST MAILFROM HELO         prints "ID RESULT"
// An MX value is "PREFERENCE NAME"; A and AAAA values are addresses as text.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/dns.hpp"
#include "scan/spf_check.hpp"

namespace {

using tarnwick::DnsAnswer;
using tarnwick::DnsOutcome;

constexpr int alias_links = 8;  // CNAMEs followed for one question before it counts as a loop

// A field: "x" and the bytes' hex digits (so that an empty one is there too).
std::string from_hex(const std::string& field) {
    const std::string hex = field.empty() ? field : field.substr(1);
    std::string out;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) out += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return out;
}

std::string comparable(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

struct Entry {
    std::string type;
    std::string value;
};

class SuiteZone final : public tarnwick::DnsSource {
public:
    void clear() { names_.clear(); }
    void add(const std::string& name, const std::string& type, const std::string& value) {
        names_[comparable(name)].push_back({type, value});
    }
    // SPF-type records stand in for TXT records at a name without any TXT
    // entry (the suite's duplication of its SPF data); the SPF type itself is
    // never asked for.
    void settle() {
        for (auto& [name, entries] : names_) {
            const bool has_txt = std::any_of(entries.begin(), entries.end(),
                                             [](const Entry& e) { return e.type == "TXT" || e.type == "NONE"; });
            for (Entry& entry : entries)
                if (entry.type == "SPF" && !has_txt) entry.type = "TXT";
        }
    }

    DnsAnswer ask(const std::string& asked, unsigned type) override {
        std::string name = comparable(asked);
        for (int link = 0; link <= alias_links; ++link) {
            const auto found = names_.find(name);
            if (found == names_.end()) return {DnsOutcome::no_such_name, {}, {}};
            DnsAnswer answer{DnsOutcome::no_records, {}, {}};
            std::vector<std::pair<int, std::string>> exchanges;
            std::string alias;
            for (const Entry& entry : found->second) {
                if (entry.type == "TIMEOUT") {
                    if (answer.outcome != DnsOutcome::found && exchanges.empty()) return {};
                    break;
                }
                if (entry.type == "CNAME") alias = comparable(entry.value);
                if (entry.type != type_name(type)) continue;
                answer.outcome = DnsOutcome::found;
                add_record(entry, type, answer, exchanges);
            }
            std::stable_sort(exchanges.begin(), exchanges.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& exchange : exchanges) answer.texts.push_back(exchange.second);
            if (answer.outcome == DnsOutcome::found || alias.empty()) return answer;
            name = alias;
        }
        return {};  // an alias loop: the server's failure
    }

private:
    static std::string type_name(unsigned type) {
        switch (type) {
            case tarnwick::dns_type_txt: return "TXT";
            case tarnwick::dns_type_a: return "A";
            case tarnwick::dns_type_aaaa: return "AAAA";
            case tarnwick::dns_type_mx: return "MX";
            case tarnwick::dns_type_ptr: return "PTR";
            default: return "?";
        }
    }

    static void add_record(const Entry& entry, unsigned type, DnsAnswer& answer,
                           std::vector<std::pair<int, std::string>>& exchanges) {
        if (type == tarnwick::dns_type_a || type == tarnwick::dns_type_aaaa) {
            unsigned char bytes[16];
            const int family = type == tarnwick::dns_type_a ? AF_INET : AF_INET6;
            if (inet_pton(family, entry.value.c_str(), bytes) == 1)
                answer.addresses.emplace_back(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
        } else if (type == tarnwick::dns_type_mx) {
            std::istringstream fields(entry.value);
            int preference = 0;
            std::string exchange;
            fields >> preference;
            std::getline(fields >> std::ws, exchange);
            exchanges.emplace_back(preference, comparable(exchange));
        } else if (type == tarnwick::dns_type_ptr) {
            answer.texts.push_back(comparable(entry.value));
        } else {
            answer.texts.push_back(entry.value);
        }
    }

    std::map<std::string, std::vector<Entry>> names_;
};

}  // namespace

int main() {
    SuiteZone zone;
    bool settled = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "reset") {
            zone.clear();
            settled = false;
        } else if (word == "zone") {
            std::string name, type, value;
            fields >> name >> type >> value;
            zone.add(from_hex(name), type, from_hex(value));
        } else if (word == "case") {
            if (!settled) zone.settle();
            settled = true;
            std::string id, host, mail_from, helo;
            fields >> id >> host >> mail_from >> helo;
            const tarnwick::SpfOutcome outcome = tarnwick::check_spf(zone, from_hex(host), from_hex(mail_from), from_hex(helo));
            std::cout << id << ' ' << tarnwick::auth_result_name(outcome.result) << '\n';
        }
    }
    return 0;
}
