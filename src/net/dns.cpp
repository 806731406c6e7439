/*
 * Asks the system resolver for records and parses the raw reply into a linked list of checked
 * records. dns_lookup drives the work: dns_query fills a DnsReply, dns_get_answer skips the
 * question section and walks the answers, and an answer that holds only aliases starts another
 * query for the alias target. The parsing functions share the DnsReply, whose pointers and counts
 * dns_query must have set first. Queries change the global resolver state for their own duration
 * and put it back. A list handed out belongs to the caller, who releases it with dns_free_records.
 */
#include "net/dns.hpp"

#include <algorithm>
#include <arpa/nameser.h>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include "platform/deadline.hpp"
#include "support/diag.hpp"
#include "support/mymalloc.hpp"
#include "support/valid_host.hpp"

namespace tarnwick {

namespace {

// The resolver options a caller may choose for a query; dns_query panics on any other bit.
constexpr unsigned allowed_flags = RES_DEBUG | RES_DEFNAMES | RES_DNSRCH;
constexpr int header_length = 12;
// Type (2 bytes), class (2), time to live (4) and data length (2), which stand between a record's
// name and its data.
constexpr int fixed_length = 10;
constexpr int question_tail = 4;  // type and class
constexpr unsigned class_in = 1;
constexpr int max_alias_queries = 10;
constexpr int txt_limit = 1024;

struct TypeName {
    unsigned code;
    const char* name;
};

constexpr TypeName type_table[] = {
    {1, "A"},      {2, "NS"},       {3, "MD"},     {4, "MF"},    {5, "CNAME"},     {6, "SOA"},   {7, "MB"},
    {8, "MG"},     {9, "MR"},       {10, "NULL"},  {11, "WKS"},  {12, "PTR"},      {13, "HINFO"}, {14, "MINFO"},
    {15, "MX"},    {16, "TXT"},     {17, "RP"},    {18, "AFSDB"}, {19, "X25"},     {20, "ISDN"}, {21, "RT"},
    {22, "NSAP"},  {23, "NSAP_PTR"}, {24, "SIG"},  {25, "KEY"},  {26, "PX"},       {27, "GPOS"}, {28, "AAAA"},
    {29, "LOC"},   {252, "AXFR"},   {253, "MAILB"}, {254, "MAILA"}, {255, "ANY"},
};

// Indexed by h_errno, whose values for these errors run from 1 to 4; slot 0 is never handed out.
constexpr const char* error_table[] = {nullptr, "Host not found", "Host not found, try again", "Non-recoverable error",
                                       "Host found but no data record of requested type"};

unsigned get16(const unsigned char* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: a first byte of 0x80 or more moved up by 24 bits would
// not fit a signed int.
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Names in a reply may point back to earlier parts of it, so the expansion needs the bounds of the
// whole message. The result is the number of bytes the name takes at position, not the length of
// the expanded text, and callers step forward by it; it is negative for a malformed name.
int expand_name(const DnsReply* reply, const unsigned char* position, char* out, int size) {
    return dn_expand(reply->buf, reply->end, position, out, size);
}

void set_why(vstring* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
void set_why(vstring* why, const char* format, ...) {
    if (!why) return;
    va_list ap;
    va_start(ap, format);
    vstring_vformat(why, format, ap);
    va_end(ap);
}

// The comparison in use by the current sort; saved and put back, so sorts may nest.
int (*sort_comparison)(DnsRecord*, DnsRecord*);

// qsort hands over pointers to array elements, which are themselves record pointers, and has no
// argument for a context; the comparison therefore comes from the slot.
int compare_through_slot(const void* a, const void* b) {
    return sort_comparison(*static_cast<DnsRecord* const*>(a), *static_cast<DnsRecord* const*>(b));
}

constexpr int milliseconds_per_second = 1000;

// A query asked within a step waits no longer than the step has left: when
// the resolver's own waits (its time per try, for each server, times its
// tries) would run past it, one try is made with the time cut to fit; the
// resolver's settings are put back after the query.
class ResolverWaitInStep {
public:
    ResolverWaitInStep() : retrans_(_res.retrans), retry_(_res.retry) {
        const int left_ms = platform::deadline_remaining_ms();
        // A negative remainder means that no step limits the wait, so the resolver's settings
        // stay.
        if (left_ms < 0) return;
        const int servers = std::max(1, _res.nscount);
        // The resolver counts in whole seconds and may wait for each server in turn, so the time
        // left is shared among them. With 12000 ms left and 3 servers, each gets 4 seconds;
        // settings of 5 seconds and 2 tries would need 10, so they become 4 seconds and 1 try.
        // With one server and 20000 ms left, 10 fits into 20 and nothing is cut.
        const int left_per_server = std::max(1, left_ms / milliseconds_per_second / servers);
        if (static_cast<long>(_res.retrans) * std::max(1, _res.retry) <= left_per_server) return;
        _res.retry = 1;
        _res.retrans = std::min(std::max(1, _res.retrans), left_per_server);
        cut_ = true;
    }
    ~ResolverWaitInStep() {
        if (!cut_) return;
        _res.retrans = retrans_;
        _res.retry = retry_;
    }
    ResolverWaitInStep(const ResolverWaitInStep&) = delete;
    ResolverWaitInStep& operator=(const ResolverWaitInStep&) = delete;

private:
    int retrans_;
    int retry_;
    bool cut_ = false;
};

}  // namespace

int dns_query(const char* name, unsigned type, unsigned flags, DnsReply* reply, vstring* why) {
    // This comes before the wait is cut, because initialization fills in the very settings that
    // ResolverWaitInStep saves and changes.
    if (!(_res.options & RES_INIT) && res_init() < 0) {
        if (why) vstring_copy_text(why, "Name service initialization failure");
        return DNS_RES_FAIL;
    }
    if (platform::deadline_passed()) {
        set_why(why, "Name service error for name=%s type=%s: no time left to ask", name, dns_type_name(type));
        return DNS_RES_TEMPFAIL;
    }
    const ResolverWaitInStep wait_in_step;
    const auto saved_options = _res.options;
    if (flags & ~allowed_flags) diag_panic("dns_query: bad flags: %d", static_cast<int>(flags));
    // The selectable options are cleared before the caller's are set, so a query runs with exactly
    // the flags asked for, whatever the global options held. The other options stay in force.
    _res.options &= ~static_cast<decltype(_res.options)>(allowed_flags);
    _res.options |= flags;
    const int length = res_search(name, static_cast<int>(class_in), static_cast<int>(type), reply->buf, sizeof reply->buf);
    _res.options = saved_options;
    if (length < 0) {
        set_why(why, "Name service error for name=%s type=%s: %s", name, dns_type_name(type),
                dns_error_text(static_cast<unsigned>(h_errno)));
        switch (h_errno) {
            // A name that exists without a record of this type counts the same as a name that does
            // not exist. Errors not listed here are taken as temporary, so that a lookup is not
            // given up for good on an unclear failure.
            case HOST_NOT_FOUND: case NO_DATA: return DNS_RES_NOTFOUND;
            case NO_RECOVERY: return DNS_RES_FAIL;
            default: return DNS_RES_TEMPFAIL;
        }
    }
    int used = length;
    // The resolver may report the full length of a reply that did not fit the buffer. The end must
    // not lie past the bytes really held, so the length is cut and parsing stops at the buffer's
    // end.
    if (used > DNS_REPLY_LEN) {
        diag_warn("reply length %d > buffer length %d for name=%s type=%s", length, DNS_REPLY_LEN, name, dns_type_name(type));
        used = DNS_REPLY_LEN;
    }
    if (used < header_length) {  // no header to read counts from
        set_why(why, "Name service error for name=%s type=%s: Malformed name server reply", name, dns_type_name(type));
        return DNS_RES_TEMPFAIL;
    }
    reply->end = reply->buf + used;
    reply->query_start = reply->buf + header_length;
    // Null makes dns_get_answer skip the question section before it reads the first answer.
    reply->answer_start = nullptr;
    // The header holds its counts as 16-bit numbers with the high byte first: bytes 1 and 2 give
    // 258. They are the server's claim, so the parsing loops also check their position against the
    // end.
    reply->query_count = static_cast<int>(get16(reply->buf + 4));
    reply->answer_count = static_cast<int>(get16(reply->buf + 6));
    return DNS_RES_OK;
}

// Questions have no length field, so the start of the answers is found only by expanding each
// question's name and stepping over it and its type and class.
int dns_skip_question(DnsReply* reply) {
    unsigned char* position = reply->query_start;
    char name[DNS_NAME_LEN];
    for (int question = 0; question < reply->query_count; ++question) {
        if (position >= reply->end) return DNS_RES_TEMPFAIL;
        const int length = expand_name(reply, position, name, sizeof name);
        if (length < 0) return DNS_RES_TEMPFAIL;
        position += length + question_tail;
    }
    reply->answer_start = position;
    return 0;
}

// The caller must have checked that ten bytes are there. A class other than IN fails, and
// dns_get_answer then gives up the whole reply.
int dns_get_fixed(const unsigned char* position, DnsFixed* fixed) {
    fixed->type = static_cast<std::uint16_t>(get16(position));
    fixed->rr_class = static_cast<std::uint16_t>(get16(position + 2));
    fixed->ttl = get32(position + 4);
    fixed->length = get16(position + 8);
    if (fixed->rr_class != class_in) {
        diag_warn("dns_get_fixed: bad class: %u", fixed->rr_class);
        return DNS_RES_TEMPFAIL;
    }
    return 0;
}

// Returns 1 to accept a name and 0 to refuse it. A name that looks like an address is logged but
// accepted; a malformed one is logged and refused. The log names the first question of the reply,
// so query_start must be set.
int check_record_name(const char* name, const char* location, unsigned type, DnsReply* reply) {
    const char* reason = nullptr;
    bool accept = true;
    if (valid_hostaddr(name, 0)) {
        reason = "numeric domain name";
    } else if (!valid_hostname(name, 1)) {
        reason = "malformed domain name";
        accept = false;
    }
    if (reason) {
        char query[DNS_NAME_LEN];
        const bool parsed = expand_name(reply, reply->query_start, query, sizeof query) >= 0;
        diag_warn("%s in %s of %s record for %s: %.100s", reason, location, dns_type_name(type),
                  parsed ? query : "*unparsable*", name);
    }
    return accept ? 1 : 0;
}

// Position is the start of the record's data, right after the fixed part. Null means that the data
// was refused. The data may point into the reply or into the local buffer, since dns_make_record
// copies it before this function returns.
DnsRecord* dns_get_rr(DnsReply* reply, const unsigned char* position, const char* name, const DnsFixed* fixed) {
    if (position + fixed->length > reply->end) return nullptr;
    char temp[DNS_NAME_LEN];
    const void* data = position;
    std::uint32_t data_len = fixed->length;
    unsigned pref = 0;
    switch (fixed->type) {
        case dns_type_a:
        case dns_type_aaaa: {
            const std::uint32_t wanted = fixed->type == dns_type_a ? 4 : 16;
            // Readers of the record may take 4 or 16 bytes according to its type, so any other
            // length is refused.
            if (fixed->length != wanted) {
                diag_warn("extract_answer: bad address length: %d", static_cast<int>(fixed->length));
                return nullptr;
            }
            break;
        }
        case dns_type_mx:
            if (fixed->length < 2) return nullptr;  // no room for the preference
            pref = get16(position);
            position += 2;
            [[fallthrough]];
        // These types hold one domain name as their data, and an MX record holds one after its
        // preference. It is stored expanded, and its length includes the closing NUL.
        case 2: case 5: case 7: case 8: case 9: case 12:
            if (expand_name(reply, position, temp, sizeof temp) < 0) return nullptr;
            if (!check_record_name(temp, "resource data", fixed->type, reply)) return nullptr;
            data = temp;
            data_len = static_cast<std::uint32_t>(std::strlen(temp) + 1);
            break;
        case 16: {  // TXT: the first character string, unprintable bytes as blanks
            const std::uint32_t available = fixed->length > 0 ? fixed->length - 1 : 0;
            // The first byte gives the string's length, but the record's own length and the buffer
            // limit it. With a record length of 6, a first byte of 200 still yields only 5
            // characters. The cap of 1023 leaves room for the NUL.
            const std::uint32_t count = std::min({fixed->length > 0 ? static_cast<std::uint32_t>(position[0]) : 0u,
                                                  available, static_cast<std::uint32_t>(txt_limit - 1)});
            for (std::uint32_t i = 0; i < count; ++i) {
                const unsigned char c = position[1 + i];
                temp[i] = c >= ' ' && c <= '~' ? static_cast<char>(c) : ' ';
            }
            temp[count] = 0;
            data = temp;
            data_len = count + 1;
            break;
        }
        default:
            diag_panic("dns_get_rr: don't know how to extract resource type %s", dns_type_name(fixed->type));
    }
    return dns_make_record(name, fixed, pref, data, data_len);
}

int dns_get_alias(DnsReply* reply, const unsigned char* position, const DnsFixed* fixed, char* alias, int alias_size) {
    if (fixed->type != dns_type_cname) diag_panic("dns_get_alias: bad type %s", dns_type_name(fixed->type));
    if (expand_name(reply, position, alias, alias_size) < 0) return DNS_RES_TEMPFAIL;
    if (!check_record_name(alias, "resource data", fixed->type, reply)) return DNS_RES_TEMPFAIL;
    return 0;
}

// Returns DNS_RES_OK when a record of the type was found, DNS_RES_ALIAS when there were only
// aliases, and otherwise a failure. Without a list the matching records are only counted and their
// data is not examined.
int dns_get_answer(DnsReply* reply, unsigned type, DnsRecord** list, vstring* fqdn, char* alias, int alias_size) {
    if (reply->answer_start == nullptr && dns_skip_question(reply) < 0) return DNS_RES_TEMPFAIL;
    if (list) *list = nullptr;
    int found = 0, aliases = 0, fallback = DNS_RES_NOTFOUND;
    const unsigned char* position = reply->answer_start;
    char name[DNS_NAME_LEN];
    for (int record = 0; record < reply->answer_count; ++record) {
        DnsFixed fixed{};
        int length;
        if (position >= reply->end || (length = expand_name(reply, position, name, sizeof name)) < 0) goto corrupt;
        position += length;
        if (position + fixed_length > reply->end || dns_get_fixed(position, &fixed) != 0) goto corrupt;
        if (!check_record_name(name, "resource name", fixed.type, reply)) goto corrupt;
        // Overwritten for each record, so it ends up as the owner name of the last one. For an
        // alias from a to b followed by an address of b, it holds b.
        if (fqdn) vstring_copy_text(fqdn, name);
        position += fixed_length;
        if (position + fixed.length > reply->end) goto corrupt;
        // This test comes before the one for aliases: when CNAME or any type is asked for, a CNAME
        // record is a result and not something to follow.
        if (type == dns_type_any || type == fixed.type) {
            if (list) {
                if (DnsRecord* rr = dns_get_rr(reply, position, name, &fixed)) {
                    *list = dns_append_record(*list, rr);
                    ++found;
                } else {
                    // One refused record does not spoil the others. If nothing else is found, the
                    // answer becomes a temporary failure instead of a claim that no record exists.
                    fallback = DNS_RES_TEMPFAIL;
                }
            } else {
                ++found;
            }
        } else if (fixed.type == dns_type_cname) {
            ++aliases;
            // A later alias replaces an earlier one, so a chain from a to b and from b to c within
            // one reply leaves c as the next name to ask for.
            if (alias && alias_size > 0 && dns_get_alias(reply, position, &fixed, alias, alias_size) != 0) goto corrupt;
        }
        position += fixed.length;
    }
    if (found) return DNS_RES_OK;
    return aliases ? DNS_RES_ALIAS : fallback;

// Records gathered before the damage are dropped too, so the caller never gets part of a malformed
// reply.
corrupt:
    if (list && *list) {
        dns_free_records(*list);
        *list = nullptr;
    }
    return DNS_RES_TEMPFAIL;
}

int dns_lookup(const char* name, unsigned type, unsigned flags, DnsRecord** list, vstring* fqdn, vstring* why) {
    // Invalid names and plain addresses are turned away before any query is sent.
    if (!valid_hostname(name, 0) || valid_hostaddr(name, 0)) {
        set_why(why, "Name service error for %s: invalid host or domain name", name);
        return DNS_RES_NOTFOUND;
    }
    char current[DNS_NAME_LEN];
    std::snprintf(current, sizeof current, "%s", name);
    // Each alias costs one query, so two names that point at each other end the loop after ten
    // queries, as not found.
    for (int query = 0; query < max_alias_queries; ++query) {
        DnsReply reply;
        int status = dns_query(current, type, flags, &reply, why);
        // A failed query returns before the list is written, so the status must be looked at
        // before the list.
        if (status != DNS_RES_OK) return status;
        char alias[DNS_NAME_LEN] = "";
        status = dns_get_answer(&reply, type, list, fqdn, alias, sizeof alias);
        switch (status) {
            case DNS_RES_ALIAS:
                std::snprintf(current, sizeof current, "%s", alias);
                continue;
            case DNS_RES_OK:
            case DNS_RES_NOTFOUND:
                return status;
            default:
                set_why(why, "Name service error for name=%s type=%s: Malformed name server reply", current,
                        dns_type_name(type));
                return status;
        }
    }
    set_why(why, "Name server loop for %s", current);
    diag_warn("dns_lookup: Name server loop for %s", current);
    return DNS_RES_NOTFOUND;
}

// The type codes are read as unsigned values and the closing 0 is required, since nothing else
// ends the loop. With no types given, the result is DNS_RES_NOTFOUND.
int dns_lookup_list(const char* name, unsigned flags, DnsRecord** list, vstring* fqdn, vstring* why, ...) {
    va_list types;
    va_start(types, why);
    int status = DNS_RES_NOTFOUND;
    bool any_tempfail = false;
    for (unsigned type; (type = va_arg(types, unsigned)) != 0;) {
        status = dns_lookup(name, type, flags, list, fqdn, why);
        if (status == DNS_RES_OK) break;
        if (status == DNS_RES_TEMPFAIL) any_tempfail = true;
    }
    va_end(types);
    // A temporary failure for one type outweighs a later miss: if the first type fails temporarily
    // and the second is not found, the name may still have a record, so the caller is told to
    // treat the result as temporary.
    if (status != DNS_RES_OK && any_tempfail) return DNS_RES_TEMPFAIL;
    return status;
}

DnsRecord* dns_make_record(const char* name, const DnsFixed* fixed, unsigned pref, const void* data, std::uint32_t data_len) {
    // The data shares the record's block, but the name is a separate allocation; dns_free_records
    // therefore frees the name and the block, and never the data pointer.
    auto* record = static_cast<DnsRecord*>(mymalloc(static_cast<long>(sizeof(DnsRecord) + data_len)));
    record->name = mystrdup(name);
    record->type = fixed->type;
    record->rr_class = fixed->rr_class;
    record->ttl = fixed->ttl;
    record->pref = static_cast<std::uint16_t>(pref);
    record->next = nullptr;
    record->data_len = data_len;
    record->data = reinterpret_cast<unsigned char*>(record + 1);
    if (data && data_len > 0) std::memcpy(record->data, data, data_len);
    return record;
}

void dns_free_records(DnsRecord* list) {
    while (list) {
        DnsRecord* next = list->next;
        myfree(list->name);
        myfree(list);
        list = next;
    }
}

// Keeps the order in which records are added. The result must be stored, because an empty list
// gets a new head.
DnsRecord* dns_append_record(DnsRecord* list, DnsRecord* record) {
    if (list == nullptr) return record;
    DnsRecord* last = list;
    while (last->next) last = last->next;
    last->next = record;
    return list;
}

// Sorts an array of pointers and links the records anew in that order; no record is copied. The
// list must hold at least one record. The caller must go on with the returned head, since the old
// one may now stand anywhere in the list. Records that compare equal may change places.
DnsRecord* dns_sort_records(DnsRecord* list, int (*compare)(DnsRecord*, DnsRecord*)) {
    long count = 0;
    for (DnsRecord* record = list; record; record = record->next) ++count;
    auto** records = static_cast<DnsRecord**>(mymalloc(count * static_cast<long>(sizeof(DnsRecord*))));
    long i = 0;
    for (DnsRecord* record = list; record; record = record->next) records[i++] = record;
    auto* saved = sort_comparison;
    sort_comparison = compare;
    std::qsort(records, static_cast<std::size_t>(count), sizeof(DnsRecord*), compare_through_slot);
    sort_comparison = saved;
    for (i = 0; i < count - 1; ++i) records[i]->next = records[i + 1];
    // The record now last may have had a successor before the sort; without this the list could
    // run in a circle.
    records[count - 1]->next = nullptr;
    DnsRecord* first = records[0];
    myfree(records);
    return first;
}

const char* dns_type_name(unsigned type) {
    for (const auto& entry : type_table)
        if (entry.code == type) return entry.name;
    // Unknown types share one static buffer, so a returned text holds only until the next unknown
    // type is named.
    static vstring* unknown = vstring_alloc(20);
    return vstring_str(vstring_format(unknown, "Unknown type %u", type));
}

unsigned dns_type_code(const char* name) {
    for (const auto& entry : type_table)
        if (strcasecmp(entry.name, name) == 0) return entry.code;
    // No type has code 0, so it can stand for an unknown name; passed on to dns_lookup_list it
    // would end the type list.
    return 0;
}

const char* dns_error_text(unsigned error) {
    // A negative h_errno arrives here as a very large unsigned number and so gets the unknown text
    // instead of reaching the table.
    if (error >= 1 && error < std::size(error_table)) return error_table[error];
    static vstring* unknown = vstring_alloc(21);
    return vstring_str(vstring_format(unknown, "Unknown error %u", error));
}

}  // namespace tarnwick
