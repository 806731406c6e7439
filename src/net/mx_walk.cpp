#include "net/mx_walk.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <deque>
#include <resolv.h>

#include "common/limits.hpp"
#include "net/connect_timeout.hpp"
#include "platform/deadline.hpp"
#include "support/valid_host.hpp"

namespace tarnwick {

namespace {

constexpr unsigned lookup_flags = RES_DEFNAMES | RES_DEBUG;  // 0x82
constexpr long lookup_text_size = 100;

// The walk of this process: the sorted list, the record to try next, and
// the addresses of the exchanger at hand still to be handed out.
DnsRecord* walk_list;
DnsRecord* walk_cursor;

// The text of an A or AAAA record's address.
std::string address_of(const DnsRecord* record) {
    char text[INET6_ADDRSTRLEN] = "";
    const int family = record->type == dns_type_code("AAAA") ? AF_INET6 : AF_INET;
    inet_ntop(family, record->data, text, sizeof text);
    return text;
}

// A host's addresses, looked up as they are needed: the first of its A
// records, as the walk always took, then those of its AAAA records.
class HostAddresses {
public:
    void start(std::string host) {
        host_ = std::move(host);
        stage_ = Stage::ipv4;
        ready_.clear();
    }
    // The next address; false when the host has no more.
    bool next(std::string& address) {
        while (ready_.empty() && stage_ != Stage::done) look_up();
        if (ready_.empty()) return false;
        address = ready_.front();
        ready_.pop_front();
        return true;
    }
    void clear() { start({}); stage_ = Stage::done; }

private:
    void look_up() {
        const bool ipv4 = stage_ == Stage::ipv4;
        stage_ = ipv4 ? Stage::ipv6 : Stage::done;
        DnsRecord* records = dns_lookup_type(host_.c_str(), ipv4 ? "A" : "AAAA");
        for (const DnsRecord* record = records; record; record = ipv4 ? nullptr : record->next)
            ready_.push_back(address_of(record));
        if (records) dns_free_records(records);
    }

    enum class Stage { ipv4, ipv6, done };
    std::string host_;
    Stage stage_ = Stage::done;
    std::deque<std::string> ready_;
};

HostAddresses exchanger_addresses;  // the exchanger at hand

}  // namespace

DnsRecord* dns_lookup_type(const char* name, const char* type_name) {
    static vstring* full_name = vstring_alloc(lookup_text_size);
    static vstring* why = vstring_alloc(lookup_text_size);
    DnsRecord* records = nullptr;
    const unsigned type = dns_type_code(type_name);
    if (dns_lookup_list(name, lookup_flags, &records, full_name, why, type, 0u) != DNS_RES_OK) return nullptr;
    return records;
}

int mx_preference_order(DnsRecord* first, DnsRecord* second) {
    return static_cast<int>(static_cast<std::uint16_t>(first->pref)) - static_cast<int>(static_cast<std::uint16_t>(second->pref));
}

int doInitDNSMXQuery(const char* domain) {
    DnsRecord* records = dns_lookup_type(domain, "MX");
    if (!records) {
        walk_list = walk_cursor = nullptr;
        return -1;
    }
    walk_list = walk_cursor = dns_sort_records(records, mx_preference_order);
    exchanger_addresses.clear();
    return 0;
}

int next_mx_address(std::string& address) {
    if (exchanger_addresses.next(address)) return 0;
    if (!walk_cursor) return -1;
    const DnsRecord* exchanger = walk_cursor;
    walk_cursor = walk_cursor->next;
    const char* name = reinterpret_cast<const char*>(exchanger->data);
    if (valid_hostaddr(name, 0)) {
        address = name;
        return 0;
    }
    exchanger_addresses.start(name);
    return exchanger_addresses.next(address) ? 0 : -1;
}

void free_mx_list() {
    if (walk_list) dns_free_records(walk_list);
    walk_list = walk_cursor = nullptr;
    exchanger_addresses.clear();
}

namespace {

// One address of the walk: tried unless the caller refuses it.
int try_address(const std::string& address, MailServerWalk& walk) {
    if (walk.may_connect && !walk.may_connect(address)) {
        ++walk.refused;
        return -1;
    }
    ++walk.tried;
    return connect_timeout(address.c_str(), network::smtp_port);
}

// A walk ends with its step's time and after a fixed number of addresses,
// however many exchangers a domain lists.
bool walk_may_go_on(const MailServerWalk& walk) {
    return walk.tried + walk.refused < limits::max_exchanger_addresses && !platform::deadline_passed();
}

}  // namespace

int connect_mail_server(const char* domain, MailServerWalk& walk) {
    std::string address;
    int server = -1;
    if (doInitDNSMXQuery(domain) == 0) {
        while (server < 0 && walk_may_go_on(walk) && next_mx_address(address) == 0) server = try_address(address, walk);
        free_mx_list();
        return server;
    }
    if (platform::deadline_passed()) return -1;
    if (valid_hostaddr(domain, 0)) return try_address(domain, walk);
    HostAddresses own;
    own.start(domain);
    while (server < 0 && walk_may_go_on(walk) && own.next(address)) server = try_address(address, walk);
    return server;
}

namespace {

// All A and AAAA records of a host; DNS_RES_OK when both types had their answer.
int all_addresses_of(const char* host, std::vector<std::string>& addresses, vstring* why) {
    for (const unsigned type : {dns_type_a, dns_type_aaaa}) {
        DnsRecord* records = nullptr;
        const int status = dns_lookup(host, type, lookup_flags, &records, nullptr, why);
        for (const DnsRecord* record = records; record; record = record->next) addresses.push_back(address_of(record));
        if (records) dns_free_records(records);
        if (status != DNS_RES_OK && status != DNS_RES_NOTFOUND) return status;
    }
    return DNS_RES_OK;
}

}  // namespace

int mail_server_addresses(const char* domain, std::vector<std::string>& addresses, vstring* why) {
    DnsRecord* exchangers = nullptr;
    int status = dns_lookup(domain, dns_type_mx, lookup_flags, &exchangers, nullptr, why);
    if (status == DNS_RES_NOTFOUND) return all_addresses_of(domain, addresses, why);
    for (const DnsRecord* exchanger = exchangers; exchanger && status == DNS_RES_OK; exchanger = exchanger->next) {
        const char* name = reinterpret_cast<const char*>(exchanger->data);
        if (valid_hostaddr(name, 0))
            addresses.emplace_back(name);
        else
            status = all_addresses_of(name, addresses, why);
    }
    if (exchangers) dns_free_records(exchangers);
    return status;
}

int lookup_host_address(const char* host, std::string& address) {
    if (valid_hostaddr(host, 0)) {
        address = host;
        return 0;
    }
    HostAddresses addresses;
    addresses.start(host);
    return addresses.next(address) ? 0 : -1;
}

}  // namespace tarnwick
