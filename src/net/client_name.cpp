/*
 * Finds a client's host name through DNS and accepts it only when the name leads back to the
 * client's address. confirmed_reverse_name reads the address into bytes, asks for its PTR records
 * and checks each candidate with maps_back. ClientNameLookup hands that work to child_: start
 * comes first, and name then collects the answer once and keeps it.
 */
#include "net/client_name.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "common/limits.hpp"
#include "common/timeouts.hpp"
#include "net/dns.hpp"
#include "support/valid_host.hpp"

namespace tarnwick {

namespace {

constexpr unsigned plain_query = 0;  // the name as it is: no search list, no default domain
constexpr char hex_digits[] = "0123456789abcdef";
constexpr unsigned char ipv4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address in its bytes, as A and AAAA records carry it (an IPv4-mapped
// IPv6 address as the IPv4 address it stands for).
struct AddressBytes {
    unsigned char bytes[sizeof(in6_addr)] = {};
    std::size_t length = 0;
    bool ipv4() const { return length == sizeof(in_addr); }
};

// Fills address and returns true, or returns false for text that is no address. Only the first
// length bytes mean anything.
bool read_address(const std::string& text, AddressBytes& address) {
    if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
        address.length = sizeof(in_addr);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes) != 1) return false;
    address.length = sizeof(in6_addr);
    if (std::memcmp(address.bytes, ipv4_mapped_prefix, sizeof ipv4_mapped_prefix) == 0) {
        std::memmove(address.bytes, address.bytes + sizeof ipv4_mapped_prefix, sizeof(in_addr));
        address.length = sizeof(in_addr);
    }
    return true;
}

std::string query_name(const AddressBytes& address) {
    std::string name;
    if (address.ipv4()) {
        for (std::size_t i = address.length; i-- > 0;) name += std::to_string(address.bytes[i]) + ".";
        return name + "in-addr.arpa";
    }
    for (std::size_t i = address.length; i-- > 0;) {
        name += hex_digits[address.bytes[i] & 0xf];
        name += '.';
        name += hex_digits[address.bytes[i] >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

// Whether one of the name's own addresses is the client's.
bool maps_back(const char* name, const AddressBytes& address) {
    DnsRecord* records = nullptr;
    const unsigned type = address.ipv4() ? dns_type_a : dns_type_aaaa;
    if (dns_lookup(name, type, plain_query, &records, nullptr, nullptr) != DNS_RES_OK) return false;
    bool found = false;
    // The length is compared first, so memcmp does not read past a record of another size.
    for (const DnsRecord* record = records; record && !found; record = record->next)
        found = record->data_len == address.length && std::memcmp(record->data, address.bytes, address.length) == 0;
    dns_free_records(records);
    return found;
}

std::string look_up_name(const std::string& address) { return confirmed_reverse_name(address); }

}  // namespace

std::string reverse_query_name(const std::string& text) {
    AddressBytes address;
    return read_address(text, address) ? query_name(address) : std::string();
}

std::string confirmed_reverse_name(const std::string& text) {
    AddressBytes address;
    if (!read_address(text, address)) return {};
    DnsRecord* names = nullptr;
    if (dns_lookup(query_name(address).c_str(), dns_type_ptr, plain_query, &names, nullptr, nullptr) != DNS_RES_OK)
        return {};
    std::string confirmed;
    int tried = 0;
    // Skipped records count towards the limit too, which bounds the forward lookups one address
    // can cause. The first confirmed name ends the search.
    for (const DnsRecord* record = names; record && confirmed.empty() && tried < limits::reverse_names_tried;
         record = record->next, ++tried) {
        const char* name = reinterpret_cast<const char*>(record->data);
        // The resolver took only valid host names; a name that is an address is none.
        if (record->data_len == 0 || name[record->data_len - 1] != '\0' || valid_hostaddr(name, 0)) continue;
        // strlen relies on the check above that the data ends in a zero byte. The limit leaves
        // room for that byte in a field of text_field.
        if (std::strlen(name) < limits::text_field && maps_back(name, address)) confirmed = name;
    }
    dns_free_records(names);
    return confirmed;
}

void ClientNameLookup::start(const std::string& address) {
    // One lookup per object: a second call changes nothing, even with another address.
    if (started_) return;
    started_ = true;
    // If the child cannot be started, the empty name is stored at once, so name does not ask
    // child_ for an answer.
    if (!child_.start(look_up_name, address, timeouts::client_name_seconds)) name_ = std::string();
}

const std::string& ClientNameLookup::name() {
    static const std::string none;
    if (!started_) return none;
    // The outcome is kept, empty or not, so later calls return it without taking from child_
    // again.
    if (!name_) {
        // Only a host name goes into the Received line.
        const std::optional<std::string> answer = child_.take(limits::text_field - 1);
        // No answer and an answer that is no valid host name both end as the empty string.
        name_ = answer && valid_hostname(answer->c_str(), 0) ? *answer : std::string();
    }
    return *name_;
}

}  // namespace tarnwick
