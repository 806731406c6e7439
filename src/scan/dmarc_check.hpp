#pragma once
#include <string>
#include <vector>

#include "net/dns_source.hpp"
#include "policy/authentication_outcome.hpp"

namespace tarnwick {

// Reads the Public Suffix List once, in the daemon before any session;
// false when it cannot be read.
bool load_public_suffix_list(const char* path);

// The DMARC check of a mail (mail_path: as its recipient gets it, lines
// ended by a line feed): its one From: address's domain, that domain's
// record (or its organizational domain's), and whether the SPF or a DKIM
// result that passed is aligned with it.
DmarcOutcome check_dmarc(DnsSource& dns, const std::string& mail_path, const SpfOutcome& spf,
                         const std::vector<DkimOutcome>& dkim);

}  // namespace tarnwick
