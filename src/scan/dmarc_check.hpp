#pragma once
#include <string>
#include <vector>

#include "net/dns_answer.hpp"
#include "policy/authentication_outcome.hpp"

namespace tarnwick {

// The DMARC check of a mail (mail_path: as its recipient gets it, lines
// ended by a line feed): its one From: address's domain, that domain's
// record (or its organizational domain's), and whether the SPF or a DKIM
// result that passed is aligned with it.
DmarcOutcome check_dmarc(DnsSource& dns, const std::string& mail_path, const SpfOutcome& spf,
                         const std::vector<DkimOutcome>& dkim);

}  // namespace tarnwick
