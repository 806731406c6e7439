#pragma once
#include <cstdint>

#include "support/vstring.hpp"

namespace tarnwick {

// A small layer over the system resolver: a name and a record type become a
// validated list of records. Aliases are followed (at most ten queries), and
// malformed names and data are refused.

inline constexpr int DNS_RES_OK = 0;
inline constexpr int DNS_RES_ALIAS = -1;     // only an alias was found (internal to dns_lookup)
inline constexpr int DNS_RES_TEMPFAIL = -2;  // temporary failure, or a malformed reply
inline constexpr int DNS_RES_NOTFOUND = -3;  // no such name, no record of the type, or an invalid name
inline constexpr int DNS_RES_FAIL = -4;      // permanent failure

inline constexpr int DNS_NAME_LEN = 1024;
inline constexpr int DNS_REPLY_LEN = 4096;

// The answer of one query, as received.
struct DnsReply {
    unsigned char buf[DNS_REPLY_LEN];
    int query_count;
    int answer_count;
    unsigned char* query_start;
    unsigned char* answer_start;  // null until the question section was skipped
    unsigned char* end;
};

// The fixed part of a resource record.
struct DnsFixed {
    std::uint16_t type;
    std::uint16_t rr_class;
    std::uint32_t ttl;
    std::uint32_t length;
};

// One record of a result list, allocated in one checked block with its data.
struct DnsRecord {
    char* name;
    std::uint16_t type;
    std::uint16_t rr_class;
    std::uint32_t ttl;
    std::uint16_t pref;
    DnsRecord* next;
    std::uint32_t data_len;
    unsigned char* data;  // the bytes right after the record
};

int dns_lookup(const char* name, unsigned type, unsigned flags, DnsRecord** list, vstring* fqdn, vstring* why);
// Tries each type code in turn (the list ends with 0) until one is found.
int dns_lookup_list(const char* name, unsigned flags, DnsRecord** list, vstring* fqdn, vstring* why, ...);
int dns_query(const char* name, unsigned type, unsigned flags, DnsReply* reply, vstring* why);
int dns_get_answer(DnsReply* reply, unsigned type, DnsRecord** list, vstring* fqdn, char* alias, int alias_size);
int dns_get_fixed(const unsigned char* position, DnsFixed* fixed);
DnsRecord* dns_get_rr(DnsReply* reply, const unsigned char* position, const char* name, const DnsFixed* fixed);
int dns_get_alias(DnsReply* reply, const unsigned char* position, const DnsFixed* fixed, char* alias, int alias_size);
int dns_skip_question(DnsReply* reply);
int check_record_name(const char* name, const char* location, unsigned type, DnsReply* reply);

DnsRecord* dns_make_record(const char* name, const DnsFixed* fixed, unsigned pref, const void* data, std::uint32_t data_len);
void dns_free_records(DnsRecord* list);
DnsRecord* dns_append_record(DnsRecord* list, DnsRecord* record);
DnsRecord* dns_sort_records(DnsRecord* list, int (*compare)(DnsRecord*, DnsRecord*));

const char* dns_type_name(unsigned type);
unsigned dns_type_code(const char* name);
const char* dns_error_text(unsigned error);

// The type codes the proxy uses.
inline constexpr unsigned dns_type_a = 1;
inline constexpr unsigned dns_type_cname = 5;
inline constexpr unsigned dns_type_ptr = 12;
inline constexpr unsigned dns_type_mx = 15;
inline constexpr unsigned dns_type_aaaa = 28;
inline constexpr unsigned dns_type_any = 255;

}  // namespace tarnwick
