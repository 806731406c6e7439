#include "net/dns_source_reply.hpp"

#include <algorithm>
#include <arpa/nameser.h>
#include <cctype>
#include <resolv.h>
#include <string>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "net/dns.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t address_v4 = 4;
constexpr std::size_t address_v6 = 16;
constexpr std::size_t preference_length = 2;

// A name as compared: lower case, without a trailing dot.
std::string comparable(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A name inside the record data, expanded against the whole message.
bool expand_name(const ns_msg& message, const unsigned char* at, std::string& out) {
    char buffer[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), at, buffer, sizeof buffer) < 0) return false;
    out = buffer;
    if (out == ".") out.clear();
    return true;
}

// Each character string of a TXT record, joined; false when one runs past the data.
bool joined_strings(const unsigned char* data, std::size_t length, std::string& out) {
    std::size_t at = 0;
    while (at < length) {
        const std::size_t piece = data[at++];
        if (piece > length - at) return false;
        out.append(reinterpret_cast<const char*>(data + at), piece);
        at += piece;
    }
    return true;
}

struct Exchange {
    unsigned preference;
    std::string name;
};

}  // namespace

DnsAnswer read_dns_source_reply(const unsigned char* reply, std::size_t length, std::string_view name,
                                unsigned type) {
    DnsAnswer answer;
    ns_msg message;
    if (length > limits::dns_source_reply || ns_initparse(reply, static_cast<int>(length), &message) < 0) return answer;
    switch (ns_msg_getflag(message, ns_f_rcode)) {
        case ns_r_noerror: break;
        case ns_r_nxdomain: answer.outcome = DnsOutcome::no_such_name; return answer;
        default: return answer;
    }
    std::vector<ns_rr> records;
    const int count = ns_msg_count(message, ns_s_an);
    for (int index = 0; index < count; ++index) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, index, &record) < 0) return answer;
        if (ns_rr_class(record) == ns_c_in) records.push_back(record);
    }
    // The names that stand for the asked one: itself and each alias the
    // answer leads to from it; each pass adds one link, so a chain of any
    // order is followed and a loop ends.
    std::vector<std::string> chain{comparable(name)};
    for (bool grew = true; grew && chain.size() <= records.size();) {
        grew = false;
        for (const ns_rr& record : records) {
            if (ns_rr_type(record) != ns_t_cname || type == dns_type_cname) continue;
            if (std::find(chain.begin(), chain.end(), comparable(ns_rr_name(record))) == chain.end()) continue;
            std::string target;
            if (!expand_name(message, ns_rr_rdata(record), target)) return answer;
            target = comparable(target);
            if (std::find(chain.begin(), chain.end(), target) != chain.end()) continue;
            chain.push_back(std::move(target));
            grew = true;
        }
    }
    std::vector<Exchange> exchanges;
    for (const ns_rr& record : records) {
        if (ns_rr_type(record) != type) continue;
        if (std::find(chain.begin(), chain.end(), comparable(ns_rr_name(record))) == chain.end()) continue;
        const unsigned char* data = ns_rr_rdata(record);
        const std::size_t data_length = ns_rr_rdlen(record);
        std::string text;
        switch (type) {
            case dns_type_txt:
                if (!joined_strings(data, data_length, text)) return answer;
                answer.texts.push_back(std::move(text));
                break;
            case dns_type_a:
            case dns_type_aaaa:
                if (data_length != (type == dns_type_a ? address_v4 : address_v6)) return answer;
                answer.addresses.emplace_back(reinterpret_cast<const char*>(data), data_length);
                break;
            case dns_type_mx:
                if (data_length <= preference_length || !expand_name(message, data + preference_length, text)) return answer;
                exchanges.push_back({ns_get16(data), std::move(text)});
                break;
            default:  // PTR, CNAME and other name-valued types
                if (!expand_name(message, data, text)) return answer;
                answer.texts.push_back(std::move(text));
                break;
        }
    }
    std::stable_sort(exchanges.begin(), exchanges.end(),
                     [](const Exchange& a, const Exchange& b) { return a.preference < b.preference; });
    for (Exchange& exchange : exchanges) answer.texts.push_back(std::move(exchange.name));
    const bool any = !answer.texts.empty() || !answer.addresses.empty() || !exchanges.empty();
    answer.outcome = any ? DnsOutcome::found : DnsOutcome::no_records;
    return answer;
}

}  // namespace tarnwick
