#pragma once
#include <string>
#include <vector>

#include "common/network.hpp"

#include "net/dns.hpp"

namespace tarnwick {

// The mail-exchanger walk: the MX records of a domain in order of
// preference, handed out as addresses one after the other: for each
// exchanger the first of its A records, then its AAAA records. One walk per
// process at a time, released with free_mx_list.

// 0 when the domain has MX records (the walk is ready), -1 otherwise.
int doInitDNSMXQuery(const char* domain);
// 0 with the next address; -1 at the end of the list or when an exchanger
// has neither an A nor an AAAA record (the walk's callers stop there).
int next_mx_address(std::string& address);
void free_mx_list();
// 0 with the host's address (the text itself when it is one; else its first
// A record's, or its first AAAA record's), else -1.
int lookup_host_address(const char* host, std::string& address);
// The records of one type ("MX", "A" or "AAAA"), or null.
DnsRecord* dns_lookup_type(const char* name, const char* type_name);
// A walk to a domain's mail server: the caller's say on each address, and
// what the walk did.
struct MailServerWalk {
    // Sees each address before it is tried; false skips it. Null tries all.
    bool (*may_connect)(const std::string& address) = nullptr;
    int tried = 0;    // addresses a connection was tried to
    int refused = 0;  // addresses may_connect refused
};

// Connects to a domain's mail server, port 25: the first of its exchangers
// that takes a connection (the walk stops at an exchanger whose address
// cannot be found), or the domain's own addresses (A, then AAAA) when it has
// no exchangers.
// The walk tries at most a fixed number of addresses and ends with the
// current step's time. The socket, or -1.
int connect_mail_server(const char* domain, MailServerWalk& walk);
// Every address of a domain's mail servers: the A and AAAA records of each
// of its exchangers (an exchanger given as an address, that address), or
// the domain's own A and AAAA records when it has no exchangers. DNS_RES_OK
// when every query had its answer (records, or none of the type), else the
// first failure's code with why saying it (the addresses found by then are
// kept); a query within a step keeps to its time.
int mail_server_addresses(const char* domain, std::vector<std::string>& addresses, vstring* why);
// Lower preference first.
int mx_preference_order(DnsRecord* first, DnsRecord* second);

}  // namespace tarnwick
