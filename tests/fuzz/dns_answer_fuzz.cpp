// Arbitrary DNS reply bytes through the answer parser, for the record types
// the proxy asks for: nothing may read or write outside the reply or the
// name buffers, every record handed back has the promised shape, and the
// list sorts and is released whole.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "net/dns.hpp"
#include "net/mx_walk.hpp"
#include "support/diag.hpp"

namespace {

constexpr unsigned wanted_types[] = {tarnwick::dns_type_a, tarnwick::dns_type_mx, tarnwick::dns_type_aaaa,
                                     tarnwick::dns_type_cname, 16 /* TXT */};

void silent(int, const char*) {}

bool well_formed(const tarnwick::DnsRecord* record, unsigned type) {
    if (record->type != type || record->rr_class != 1) return false;
    switch (type) {
        case tarnwick::dns_type_a: return record->data_len == 4;
        case tarnwick::dns_type_aaaa: return record->data_len == 16;
        default:
            return record->data_len > 0 && record->data[record->data_len - 1] == 0 &&
                   std::strlen(reinterpret_cast<const char*>(record->data)) + 1 == record->data_len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (tarnwick::diag_output_add(silent), true);
    (void)quiet;
    if (size < 1 + 12) return 0;
    const unsigned type = wanted_types[data[0] % std::size(wanted_types)];
    tarnwick::DnsReply reply{};
    const std::size_t length = std::min(size - 1, sizeof reply.buf);
    std::memcpy(reply.buf, data + 1, length);
    reply.end = reply.buf + length;
    reply.query_start = reply.buf + 12;
    reply.answer_start = nullptr;
    reply.query_count = reply.buf[4] << 8 | reply.buf[5];
    reply.answer_count = reply.buf[6] << 8 | reply.buf[7];
    tarnwick::DnsRecord* list = nullptr;
    static tarnwick::vstring* fqdn = tarnwick::vstring_alloc(16);
    char alias[tarnwick::DNS_NAME_LEN];
    const int status = tarnwick::dns_get_answer(&reply, type, &list, fqdn, alias, sizeof alias);
    if ((status == tarnwick::DNS_RES_OK) != (list != nullptr)) std::abort();
    for (const tarnwick::DnsRecord* record = list; record; record = record->next)
        if (!well_formed(record, type)) std::abort();
    if (list) tarnwick::dns_free_records(tarnwick::dns_sort_records(list, tarnwick::mx_preference_order));
    return 0;
}
