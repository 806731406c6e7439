#include "net/dns_source.hpp"

namespace tarnwick {

DnsAnswer ResolverSource::ask(const std::string&, unsigned) { return {}; }

}  // namespace tarnwick
