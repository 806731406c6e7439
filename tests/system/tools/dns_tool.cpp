// Runs the proxy's DNS walk and sender call-back inside the virtual
// appliance, against its real DNS server and SMTP servers, and prints what
// they gave. The daemon calls them only from within a mail's road, so the
// system tests drive them through this tool.
//
//   dns_tool probe SENDER RECIPIENT [DOMAIN=SERVER ...]   "result N"
//   dns_tool mx DOMAIN                                    each address, then "end N"
//   dns_tool host NAME                                    "address A" or "none"
//   dns_tool lookup NAME TYPE                             the result code, the records, the error text
//   dns_tool servers DOMAIN                               every address of its mail servers, then "status N"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/dns.hpp"
#include "net/mx_walk.hpp"
#include "scan/sender_check.hpp"

namespace {

using namespace tarnwick;

int probe(int argc, char** argv) {
    SessionPolicy record;
    record.mail_from = std::string(argv[2]);
    record.recipients = {argv[3]};
    for (int i = 4; i < argc; ++i) {
        const std::string entry(argv[i]);
        const auto equals = entry.find('=');
        record.relay_domains.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
    }
    std::printf("result %d\n", checkSenderAccount(record));
    return 0;
}

int mx(const char* domain) {
    if (doInitDNSMXQuery(domain) != 0) {
        std::printf("no mx\n");
        return 0;
    }
    std::string address;
    int status;
    while ((status = next_mx_address(address)) == 0) std::printf("%s\n", address.c_str());
    free_mx_list();
    std::printf("end %d\n", status);
    return 0;
}

int lookup(const char* name, const char* type_name) {
    vstring* why = vstring_alloc(100);
    DnsRecord* list = nullptr;
    const int status = dns_lookup(name, dns_type_code(type_name), 0x82, &list, nullptr, why);
    std::printf("status %d\n", status);
    for (DnsRecord* record = list; record; record = record->next)
        std::printf("record %s %u\n", record->type == dns_type_a ? "address" : reinterpret_cast<char*>(record->data), record->pref);
    std::printf("why %s\n", status == DNS_RES_OK ? "" : vstring_str(why));
    dns_free_records(list);
    vstring_free(why);
    return 0;
}

int servers(const char* domain) {
    vstring* why = vstring_alloc(100);
    std::vector<std::string> addresses;
    const int status = mail_server_addresses(domain, addresses, why);
    for (const auto& address : addresses) std::printf("%s\n", address.c_str());
    std::printf("status %d\n", status);
    vstring_free(why);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "probe" && argc >= 4) return probe(argc, argv);
    if (command == "mx" && argc == 3) return mx(argv[2]);
    if (command == "host" && argc == 3) {
        std::string address;
        if (lookup_host_address(argv[2], address) == 0)
            std::printf("address %s\n", address.c_str());
        else
            std::printf("none\n");
        return 0;
    }
    if (command == "lookup" && argc == 4) return lookup(argv[2], argv[3]);
    if (command == "servers" && argc == 3) return servers(argv[2]);
    std::fprintf(stderr, "usage: dns_tool probe SENDER RECIPIENT [DOMAIN=SERVER ...] | mx DOMAIN | host NAME | lookup NAME TYPE | servers DOMAIN\n");
    return 2;
}
