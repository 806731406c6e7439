#pragma once
#include <string>
#include <vector>

#include "net/dns_source.hpp"
#include "policy/authentication_outcome.hpp"

namespace tarnwick {

// Every DKIM-Signature of a mail verified, in the order they stand in the
// header; keys come from dns. mail_path is the mail as its recipient gets
// it, each line ended by a line feed. Empty when the mail has no signature.
std::vector<DkimOutcome> verify_dkim_signatures(DnsSource& dns, const std::string& mail_path);

}  // namespace tarnwick
