#include "scan/dmarc_check.hpp"

namespace tarnwick {

DmarcOutcome check_dmarc(DnsSource&, const std::string&, const SpfOutcome&, const std::vector<DkimOutcome>&) {
    return {};
}

}  // namespace tarnwick
