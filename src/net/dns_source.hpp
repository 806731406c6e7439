#pragma once
#include <string>
#include <vector>

// The answers the sender checks need of DNS, whole and as sent: every
// character string of a TXT record, every address, no search domains added
// to a name. Each query has its own time bound and keeps within the step's.
namespace tarnwick {

inline constexpr unsigned dns_type_txt = 16;

enum class DnsOutcome {
    found,              // records of the type (possibly none of the asked type after an alias: no_records)
    no_such_name,       // NXDOMAIN
    no_records,         // the name exists, without records of the type
    temporary_failure,  // no answer in time, SERVFAIL, REFUSED, a malformed reply
};

struct DnsAnswer {
    DnsOutcome outcome = DnsOutcome::temporary_failure;
    // TXT: each record's character strings joined, byte for byte; MX: the
    // exchanges' names, lowest preference first; PTR: the names.
    std::vector<std::string> texts;
    // A and AAAA: the addresses, 4 or 16 bytes each, in network order.
    std::vector<std::string> addresses;
};

// Where the sender checks ask: the system resolver in the product, a table
// in tests.
class DnsSource {
public:
    virtual ~DnsSource() = default;
    // One question: a name (without a trailing dot) and a type code.
    virtual DnsAnswer ask(const std::string& name, unsigned type) = 0;
};

// The system's resolver, one query for each question, each bounded by the
// query time-out and by the current step's deadline.
class ResolverSource final : public DnsSource {
public:
    DnsAnswer ask(const std::string& name, unsigned type) override;
};

}  // namespace tarnwick
