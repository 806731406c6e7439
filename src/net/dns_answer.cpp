#include "net/dns_answer.hpp"

namespace tarnwick {

DnsAnswer ResolverSource::ask(const std::string&, unsigned) { return {}; }

}  // namespace tarnwick
