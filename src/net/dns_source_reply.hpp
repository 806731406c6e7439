#pragma once
#include <cstddef>
#include <string_view>

#include "net/dns_source.hpp"

namespace tarnwick {

// What one DNS reply says about a name and a type: the rcode read, the
// answer section's records of the type whose owner is the name or an alias
// of it (the CNAME chain as the server gave it, in any order), each record
// in the shape DnsAnswer promises. A reply that cannot be read whole is a
// temporary failure.
DnsAnswer read_dns_source_reply(const unsigned char* reply, std::size_t length, std::string_view name,
                                unsigned type);

}  // namespace tarnwick
