#include "scan/dkim_verify.hpp"

namespace tarnwick {

std::vector<DkimOutcome> verify_dkim_signatures(DnsSource&, const std::string&) { return {}; }

}  // namespace tarnwick
