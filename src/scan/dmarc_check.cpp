#include "scan/dmarc_check.hpp"

namespace tarnwick {

bool load_public_suffix_list(const char*) { return false; }

DmarcOutcome check_dmarc(DnsSource&, const std::string&, const SpfOutcome&, const std::vector<DkimOutcome>&) {
    return {};
}

}  // namespace tarnwick
