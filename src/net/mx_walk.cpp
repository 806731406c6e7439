#include "net/mx_walk.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <resolv.h>

#include "common/limits.hpp"
#include "net/connect_timeout.hpp"
#include "platform/deadline.hpp"
#include "support/valid_host.hpp"

namespace tarnwick {

namespace {

constexpr unsigned lookup_flags = RES_DEFNAMES | RES_DEBUG;  // 0x82
constexpr long lookup_text_size = 100;

// The walk of this process: the sorted list and the record to try next.
DnsRecord* walk_list;
DnsRecord* walk_cursor;

std::string dotted(const DnsRecord* record) {
    char text[INET_ADDRSTRLEN];
    in_addr address{};
    std::memcpy(&address, record->data, sizeof address);
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The first A record's address of a host, or false.
bool first_address(const char* host, std::string& address) {
    DnsRecord* records = dns_lookup_type(host, "A");
    if (!records) return false;
    address = dotted(records);
    dns_free_records(records);
    return true;
}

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
    return 0;
}

int next_mx_address(std::string& address) {
    if (!walk_cursor) return -1;
    const DnsRecord* exchanger = walk_cursor;
    walk_cursor = walk_cursor->next;
    const char* name = reinterpret_cast<const char*>(exchanger->data);
    if (valid_hostaddr(name, 0)) {
        address = name;
        return 0;
    }
    return first_address(name, address) ? 0 : -1;
}

void free_mx_list() {
    if (walk_list) dns_free_records(walk_list);
    walk_list = walk_cursor = nullptr;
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
    if (platform::deadline_passed() || lookup_host_address(domain, address) != 0) return -1;
    return try_address(address, walk);
}

int lookup_host_address(const char* host, std::string& address) {
    if (valid_hostaddr(host, 0)) {
        address = host;
        return 0;
    }
    return first_address(host, address) ? 0 : -1;
}

}  // namespace tarnwick
