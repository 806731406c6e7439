#pragma once
#include <string>
#include <vector>

#include "disposition/quarantine_record.hpp"

namespace tarnwick {

// The digest one recipient gets of its own held mails: a mail from the
// postmaster address with a plain text part and an HTML alternative, each
// listing day, sender, subject and id of every mail. Client text in the
// HTML part is escaped; the text part shows it as the records keep it
// (escaped bytes stay escaped). In the spool's form: lines ended by a line
// feed, a line beginning with "." stuffed.
std::string compose_digest(const std::string& postmaster, const std::string& recipient,
                           const std::vector<QuarantineRecord>& held, const std::string& date_header);

// Text for HTML: &, <, >, " and ' as entities.
std::string html_escaped(const std::string& text);

}  // namespace tarnwick
